/*
 * Maps GTK's drag signals to notifications through a small state machine. motion asks for the
 * paths on entry, received reports the "enter" or "drop" they were fetched for, and a leave is
 * held until settle_leave confirms it.
 */
#include "shell/gtk/drag.hpp"

#include <glib.h>

#include <utility>

namespace pixmoor::shell::gtk {

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // A URI without a host, or with localhost, is local; a failed conversion gives a null path and
    // is skipped.
    if (path && (!host || g_strcmp0(host, "localhost") == 0)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

bool DragTracker::motion(double x, double y) {
  x_ = x;
  y_ = y;
  switch (phase_) {
    case Phase::outside:
      phase_ = Phase::entering;
      return true;
    case Phase::leaving:  // back before the leave counted
      phase_ = entered_ ? Phase::inside : Phase::entering;
      if (!entered_) return false;
      [[fallthrough]];
    case Phase::inside:
      // Reached from leaving as well: once the page was told "enter", a return is just another
      // "over".
      notify_("over", {}, x, y);
      return false;
    case Phase::entering:
    case Phase::dropping:
      return false;
  }
  return false;
}

void DragTracker::drop(double x, double y) {
  x_ = x;
  y_ = y;
  // Overwrites a pending leave, so the settle_leave that follows finds nothing to report.
  phase_ = Phase::dropping;
}

void DragTracker::received(std::vector<std::string> paths) {
  if (phase_ == Phase::entering) {
    phase_ = Phase::inside;
    entered_ = true;
    notify_("enter", paths, x_, y_);
  } else if (phase_ == Phase::dropping) {
    phase_ = Phase::outside;
    entered_ = false;
    notify_("drop", paths, x_, y_);
  }
}

void DragTracker::leave() {
  if (phase_ == Phase::inside || phase_ == Phase::entering) phase_ = Phase::leaving;
}

void DragTracker::settle_leave() {
  if (phase_ != Phase::leaving) return;
  phase_ = Phase::outside;
  // The page never heard of a drag whose paths had not arrived yet.
  if (std::exchange(entered_, false)) notify_("leave", {}, x_, y_);
}

}  // namespace pixmoor::shell::gtk
