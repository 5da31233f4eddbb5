// The real `pixmoor` executable as a user starts it, seen from the X server:
// its window, its size limits, what it draws, and how closing it ends it.
// clang-format off
// GoogleTest first: X11 defines names such as None and Bool as macros.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
// clang-format on
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_display.hpp"

extern char** environ;

namespace pixmoor::gtk_test {
namespace {

constexpr int kScreenWidth = 1280, kScreenHeight = 1024;

class X11 {
 public:
  X11() : display_(XOpenDisplay(shared_display().name().c_str())) {
    if (!display_) throw std::runtime_error("cannot open the test display");
    // Windows come and go while we look at them (the program's own helper
    // windows among them); asking about one that just went is no failure.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    root_ = DefaultRootWindow(display_);
    XSelectInput(display_, root_, SubstructureNotifyMask);
  }
  ~X11() { XCloseDisplay(display_); }

  Display* display() const { return display_; }

  // Handles X events until found() answers, asking it again (without an event) every
  // 100 ms, since some of what it looks at changes without telling us; fails after a
  // minute, naming `what` it waited for.
  void wait_until(const char* what, const std::function<bool(const XEvent*)>& found) {
    if (found(nullptr)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (found(&event)) return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error(std::string("gave up waiting for ") + what);
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100))) == 0 && found(nullptr))
        return;
    }
  }

  std::optional<Window> find_mapped(const char* title) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, root_, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      char* name = nullptr;
      if (XGetWindowAttributes(display_, children[i], &attributes) &&
          attributes.map_state == IsViewable && XFetchName(display_, children[i], &name) && name &&
          std::strcmp(name, title) == 0)
        found = children[i];
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }

 private:
  Display* display_;
  Window root_;
};

class Program {
 public:
  Program() {
    std::string path = PIXMOOR_BINARY_DIR "/src/app/pixmoor";
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start pixmoor");
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int wait() {
    int status = 0;
    waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

struct Rgb {
  int r, g, b;
};

// Whether the window shows our page: its light background around the cards,
// the white top bar, and dark text in the bar. The cards depend on what the
// page has learnt by then (the driver set-up card alone covers over half of
// the window), so the background need only show in a fifth of it; a view that
// has not drawn yet shows none of these colours.
bool shows_the_page(Display* display, Window window, int width, int height) {
  XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return false;
  long background = 0, bar = 0, text = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const Rgb c{int(pixel >> 16 & 0xff), int(pixel >> 8 & 0xff), int(pixel & 0xff)};
      if (c.r == 0xf5 && c.g == 0xf5 && c.b == 0xf7)
        ++background;
      else if (c.r == 0xff && c.g == 0xff && c.b == 0xff && y < 60)
        ++bar;
      else if (c.r < 0x60 && c.g < 0x60 && c.b < 0x60 && y < 60)
        ++text;
    }
  XDestroyImage(image);
  return background > long(width) * height / 5 && bar > width * 20 && text > 20;
}

TEST(Program, OpensItsWindowDrawsThePageAndEndsWhenClosed) {
  shared_display();
  X11 x;
  Program program;

  Window window = 0;
  x.wait_until("the window to be mapped", [&](const XEvent*) {
    auto found = x.find_mapped("Pixmoor");
    if (found) window = *found;
    return found.has_value();
  });
  XSelectInput(x.display(), window, StructureNotifyMask | FocusChangeMask);

  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(x.display(), window, &attributes));
  EXPECT_EQ(attributes.width, 880);
  EXPECT_EQ(attributes.height, 640);
  EXPECT_EQ(attributes.x, (kScreenWidth - 880) / 2);  // centred
  EXPECT_EQ(attributes.y, (kScreenHeight - 640) / 2);

  // Shown with the keyboard focus.
  Window focus = 0;
  int revert = 0;
  x.wait_until("the window to have the keyboard focus", [&](const XEvent*) {
    XGetInputFocus(x.display(), &focus, &revert);
    return focus == window;
  });

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.display(), window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 760);
  EXPECT_EQ(hints.min_height, 560);
  EXPECT_FALSE((hints.flags & PMaxSize) && hints.max_width <= hints.min_width)
      << "the window must be resizable";

  // The page rendered: watch the window's damage until it shows the page.
  int damage_event = 0, damage_error = 0;
  ASSERT_TRUE(XDamageQueryExtension(x.display(), &damage_event, &damage_error));
  const Damage damage = XDamageCreate(x.display(), window, XDamageReportNonEmpty);
  x.wait_until("the page to be drawn", [&](const XEvent* event) {
    if (event && event->type == damage_event + XDamageNotify)
      XDamageSubtract(x.display(), damage, None, None);
    return shows_the_page(x.display(), window, 880, 640);
  });
  XDamageDestroy(x.display(), damage);

  // Nobody can make it smaller than its minimum, not even without a window manager.
  // Without one the server applies the request at once (XSync: it has); the program
  // then takes its minimum back.
  XResizeWindow(x.display(), window, 500, 400);
  XSync(x.display(), False);
  x.wait_until("the window to take back its minimum size", [&](const XEvent*) {
    XWindowAttributes now;
    return XGetWindowAttributes(x.display(), window, &now) && now.width >= 760 && now.height >= 560;
  });

  // Closing from the frame, as a window manager asks, ends the program with 0.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(x.display(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display(), window, False, NoEventMask, &close);
  XFlush(x.display());
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace pixmoor::gtk_test
