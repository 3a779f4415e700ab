// A CLIPBOARD owner for the clipboard tests, on a thread and X connection of its own: one that
// serves a text (whole, or in pieces as an incremental transfer), one that never answers, one
// that disconnects when asked, one whose transfer stalls, ends or runs for ever after some pieces.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/time_limit.hpp"

namespace ostrafel::testing {

// The next event of `d` into `e`, waiting at most `wait` for one: false when none came, so the
// caller can look at its own end between waits.
inline bool next_event_within(Display* d, XEvent& e, std::chrono::milliseconds wait) {
  if (!XPending(d)) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(wait.count()));
    if (!XPending(d)) return false;
  }
  XNextEvent(d, &e);
  return true;
}

struct OwnerScript {
  enum class Answer { Serve, Silent, DisconnectOnRequest };
  // What an incremental transfer does once `pieces` pieces are sent.
  enum class Then { Finish, Stall, Disconnect, RepeatForEver };

  Answer answer = Answer::Serve;
  std::string type = "UTF8_STRING";  // the only target served; others are refused
  std::string text;
  std::size_t piece = 0;  // above 0: an incremental transfer in pieces of this many bytes
  Then then = Then::Finish;
  std::size_t pieces = 0;
};

// The answer to a selection request: the property that holds the data, or None for a refusal.
inline XEvent selection_notify(const XSelectionRequestEvent& r, Atom property) {
  XEvent n{};
  n.xselection.type = SelectionNotify;
  n.xselection.requestor = r.requestor;
  n.xselection.selection = r.selection;
  n.xselection.target = r.target;
  n.xselection.time = r.time;
  n.xselection.property = property;
  return n;
}

class SelectionOwner {
 public:
  explicit SelectionOwner(OwnerScript script) : script_(std::move(script)) {
    XInitThreads();
    // Pieces still sent to a reader that gave up find its window gone; Xlib's default handler
    // would end the test program for that.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    thread_ = std::thread([this] { run(); });
    auto deadline = std::chrono::steady_clock::now() + test::hang_limit(test::kHangFloor);
    while (!ready_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SelectionOwner() {
    stop_ = true;
    thread_.join();
  }
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  // True once it holds the selection.
  bool ready() const { return ready_; }
  // Requests seen so far.
  int requests() const { return requests_; }

 private:
  void run() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom type = XInternAtom(d, script_.type.c_str(), False);
    Atom incr = XInternAtom(d, "INCR", False);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    ready_ = XGetSelectionOwner(d, clipboard) == w;

    // The incremental transfer in progress.
    Window requestor = 0;
    Atom property = 0;
    std::size_t offset = 0, sent = 0;
    bool stalled = false;

    while (!stop_) {
      XEvent e;
      if (!next_event_within(d, e, std::chrono::milliseconds(20))) continue;
      if (e.type == SelectionRequest) {
        ++requests_;
        if (script_.answer == OwnerScript::Answer::Silent) continue;
        if (script_.answer == OwnerScript::Answer::DisconnectOnRequest) break;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent n = selection_notify(r, r.target == type ? r.property : None);
        if (r.target == type && script_.piece == 0) {
          XChangeProperty(d, r.requestor, r.property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(script_.text.data()),
                          static_cast<int>(script_.text.size()));
        } else if (r.target == type) {
          XSelectInput(d, r.requestor, PropertyChangeMask);
          long size = static_cast<long>(script_.text.size());
          XChangeProperty(d, r.requestor, r.property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          requestor = r.requestor;
          property = r.property;
          offset = sent = 0;
          stalled = false;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &n);
        XFlush(d);
      } else if (e.type == PropertyNotify && e.xproperty.window == requestor &&
                 e.xproperty.atom == property && e.xproperty.state == PropertyDelete && !stalled) {
        if (script_.then != OwnerScript::Then::Finish && sent == script_.pieces) {
          if (script_.then == OwnerScript::Then::Disconnect) break;
          if (script_.then == OwnerScript::Then::Stall) {
            stalled = true;
            continue;
          }
        }
        if (script_.then == OwnerScript::Then::RepeatForEver && offset == script_.text.size())
          offset = 0;
        std::size_t n = std::min(script_.piece, script_.text.size() - offset);
        XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(script_.text.data() + offset),
                        static_cast<int>(n));
        offset += n;
        ++sent;
        if (n == 0) requestor = 0;  // the empty piece ends it
        XFlush(d);
      }
    }
    // Closing the connection destroys the window, as the end of the owner's process would.
    XCloseDisplay(d);
  }

  OwnerScript script_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace ostrafel::testing
