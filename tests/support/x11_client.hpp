// A second X client for the window tests: finds our window, reads its properties and sends it
// what a window manager would.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/time_limit.hpp"

namespace ostrafel::testing {

class X11Client {
 public:
  X11Client() : display_(XOpenDisplay(nullptr)) {}
  ~X11Client() {
    if (display_) XCloseDisplay(display_);
  }
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  std::optional<std::string> name(Window w) {
    auto utf8 = XInternAtom(display_, "UTF8_STRING", False);
    auto bytes = property(w, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  // The first mapped top-level window with this title, waiting up to the timeout
  // (test::hang_limit).
  std::optional<Window> wait_for_window(const std::string& title, std::chrono::seconds timeout) {
    // A window listed by the tree can be gone by the time it is asked about (an earlier
    // program's, an input-method server's): that one is passed over, not the test's end.
    XSync(display_, False);
    auto previous = XSetErrorHandler(passing_over_gone_windows);
    previous_handler() = previous;
    struct Restore {
      Display* d;
      XErrorHandler h;
      ~Restore() {
        XSync(d, False);
        XSetErrorHandler(h);
      }
    } restore{display_, previous};
    auto deadline = std::chrono::steady_clock::now() + test::hang_limit(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      Window root_return, parent;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                     &count)) {
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i) {
          XWindowAttributes a;
          if (XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable &&
              name(children[i]) == title) {
            found = children[i];
          }
        }
        if (children) XFree(children);
        if (found) return found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // _NET_WM_ICON: width, height, then the pixels, as CARDINALs.
  std::vector<unsigned long> icon(Window w) {
    auto atom = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display_, w, atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);
      out.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return out;
  }

  // What a window manager sends when the user closes the window.
  void send_delete(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }

  // What `xdotool windowclose` does: the window is gone without asking its owner.
  void destroy(Window w) {
    XDestroyWindow(display_, w);
    XFlush(display_);
  }

  // What another client (or a window manager) may do to the window at any time.
  void resize(Window w, unsigned width, unsigned height) {
    XResizeWindow(display_, w, width, height);
    XFlush(display_);
  }

  // What a window manager does with the map request it grants.
  void map(Window w) {
    XMapWindow(display_, w);
    XFlush(display_);
  }

  // What `xkill -id` does: the server closes the connection whose resources these are.
  void kill_client(unsigned long resource) {
    XKillClient(display_, resource);
    XSync(display_, False);
  }

  // Moves the keyboard focus to the window, or away from every window.
  void focus(std::optional<Window> w) {
    XSetInputFocus(display_, w ? *w : None, RevertToNone, CurrentTime);
    XFlush(display_);
  }

  // Whether the window has the keyboard focus, waiting up to the timeout (test::hang_limit).
  bool wait_for_focus(Window w, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + test::hang_limit(timeout);
    do {
      Window focus = None;
      int revert = 0;
      XGetInputFocus(display_, &focus, &revert);
      if (focus == w) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // The window's position on the screen (no window manager: its own origin).
  std::pair<int, int> centre(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(display_, w, &a);
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x + a.width / 2, y + a.height / 2};
  }

  // Where the pointer is, relative to the window's top left.
  std::optional<std::pair<int, int>> pointer(Window w) {
    Window root, child;
    int rx = 0, ry = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, w, &root, &child, &rx, &ry, &x, &y, &mask)) return std::nullopt;
    return std::pair{x, y};
  }

 private:
  static XErrorHandler& previous_handler() {
    static XErrorHandler h = nullptr;
    return h;
  }
  static int passing_over_gone_windows(Display* d, XErrorEvent* e) {
    if (e->error_code == BadWindow) return 0;
    return previous_handler() ? previous_handler()(d, e) : 0;
  }

  std::optional<std::vector<unsigned char>> property(Window w, Atom atom, Atom type, int fmt) {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Up to 256 KiB: enough for the longest title the program sets.
    if (XGetWindowProperty(display_, w, atom, 0, 65536, False, type, &actual, &format, &count,
                           &after, &data) != Success ||
        !data) {
      return std::nullopt;
    }
    std::optional<std::vector<unsigned char>> out;
    if (format == fmt) out.emplace(data, data + count);
    XFree(data);
    return out;
  }

  Display* display_;
};

// Reads a command's standard output on a thread while `pump` keeps this process answering the X
// server (a selection owner must serve the request); gives up after test::hang_limit.
inline std::string read_while(const std::string& command, const std::function<void()>& pump) {
  std::string out;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[256];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + test::hang_limit(test::kHangFloor);
  while (!done && std::chrono::steady_clock::now() < deadline) pump();
  reader.join();
  return out;
}

}  // namespace ostrafel::testing
