#pragma once
// Files dragged onto the window become the shell's drag notifications. GTK's
// drop protocol is turned into "enter", "over", "drop" and "leave" here, apart
// from any widget so the sequence can be checked on its own.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pixmoor::shell::gtk {

// The local paths among the URIs of a "text/uri-list" drop, in order. URIs that
// name no local file (other schemes, other hosts, bad escapes) are left out.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

class DragTracker {
 public:
  using Notify = std::function<void(std::string_view kind, const std::vector<std::string>& paths,
                                    double x, double y)>;
  explicit DragTracker(Notify notify) : notify_(std::move(notify)) {}

  // The pointer moved over the window while dragging. True when the dragged
  // paths must be fetched; "enter" follows once they arrive.
  bool motion(double x, double y);
  // The user let go; the paths must be fetched for the "drop".
  void drop(double x, double y);
  // The dragged paths arrived, for the pending "enter" or "drop".
  void received(std::vector<std::string> paths);
  // GTK reports a leave both when the pointer goes away and just before every
  // drop, so a leave only counts once the host's next idle turn has seen no drop
  // follow: it calls settle_leave then.
  void leave();
  void settle_leave();

 private:
  enum class Phase { outside, entering, inside, leaving, dropping };
  Notify notify_;
  Phase phase_ = Phase::outside;
  bool entered_ = false;  // the page was told "enter"
  double x_ = 0, y_ = 0;
};

}  // namespace pixmoor::shell::gtk
