// GLFW opens an X input method at start to deliver text through its character callback, which
// this program does not use: text comes from the key events through xkbcommon (keyboard.cpp),
// compose sequences included. Where the desktop names no input-method server, the method would
// be Xlib's own, which first parses the locale's whole compose file (some 5% of the program's
// start) for nothing. A definition in the program comes before libX11's for GLFW's call, so GLFW
// then starts as it does where no input method can be opened.
//
// Where the desktop names one (XMODIFIERS "@im=<name>", a name other than none), the real method
// is opened: CJK text and whatever else it composes arrives only through it. GLFW then shows it
// every event (XFilterEvent) and looks up the text of each key press the method leaves alone
// (Xutf8LookupString); both are watched here too, after libX11's own (x11_events.hpp).
//
// A method server can end (a restart on update, a crash) or stop answering at any time. libX11
// frees the method and its input contexts when the server's window goes, while GLFW keeps its
// pointers to them; and it waits for a server's answer with no limit. So the method is watched
// here: once it has ended, or has not answered within a second, no call reaches it or its
// contexts again, and keys are typed as without a method. A server that starts later is not
// taken up: GLFW opens a method only at its start.
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <string_view>

#include "app/x11_events.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace ostrafel::app {
namespace {
InputMethodObserver g_observer;

template <typename F>
F libx11(const char* name) {
  auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (!f) fatal(std::string("libX11 has no ") + name);
  return f;
}

// The one method GLFW opens, while it can be used. Once it has ended or stopped answering it is
// gone for good: a method that is merely silent keeps its memory (libX11 still lists it), one
// whose server ended was freed by libX11 itself.
enum class Method { none, live, gone };
Method g_method = Method::none;

constexpr auto kPatience = std::chrono::seconds(1);

void method_ended(XIM, XPointer, XPointer) {
  if (g_method != Method::live) return;
  g_method = Method::gone;
  log::info(log::target::app, "the input method ended; keys are typed without one");
}

void method_silent() {
  if (g_method == Method::gone) return;
  g_method = Method::gone;
  log::warn(log::target::app,
            "the input method did not answer within a second; keys are typed without one");
}
}  // namespace

bool input_method_named(const char* modifiers) {
  if (!modifiers) return false;
  std::string_view m(modifiers);
  auto at = m.find("@im=");
  if (at == std::string_view::npos) return false;
  std::string_view name = m.substr(at + 4);
  name = name.substr(0, name.find('@'));
  return !name.empty() && name != "none";
}

void set_input_method_observer(const InputMethodObserver& observer) { g_observer = observer; }

}  // namespace ostrafel::app

using ostrafel::app::g_method;
using ostrafel::app::libx11;
using ostrafel::app::Method;

extern "C" XIM XOpenIM(Display* display, XrmDatabase db, char* name, char* class_name) {
  if (!ostrafel::app::input_method_named(std::getenv("XMODIFIERS"))) return nullptr;
  static const auto open = libx11<decltype(&XOpenIM)>("XOpenIM");
  if (g_method != Method::none) return nullptr;
  XIM im = open(display, db, name, class_name);
  // A server that fell silent while it was being opened leaves a method that must not be used.
  if (!im || g_method == Method::gone) return nullptr;
  XIMCallback ended{nullptr, reinterpret_cast<XIMProc>(ostrafel::app::method_ended)};
  XSetIMValues(im, XNDestroyCallback, &ended, nullptr);
  g_method = Method::live;
  return im;
}

extern "C" Status XCloseIM(XIM im) {
  static const auto close = libx11<decltype(&XCloseIM)>("XCloseIM");
  // A method gone is left as it is; the next start of the window library may open another.
  bool live = g_method == Method::live;
  g_method = Method::none;
  return live ? close(im) : 0;
}

// GLFW's only call names three attributes, each a name and a pointer-sized value.
extern "C" XIC XCreateIC(XIM im, ...) {
  using Create = XIC (*)(XIM, ...);
  static const auto create = libx11<Create>("XCreateIC");
  if (g_method != Method::live) return nullptr;
  constexpr int kMost = 6;
  const char* names[kMost + 1] = {};
  void* values[kMost] = {};
  va_list args;
  va_start(args, im);
  int n = 0;
  for (; n <= kMost; ++n) {
    names[n] = va_arg(args, const char*);
    if (!names[n]) break;
    if (n < kMost) values[n] = va_arg(args, void*);
  }
  va_end(args);
  if (n > kMost) return nullptr;
  return create(im, names[0], values[0], names[1], values[1], names[2], values[2], names[3],
                values[3], names[4], values[4], names[5], values[5], nullptr);
}

extern "C" void XDestroyIC(XIC ic) {
  static const auto destroy = libx11<decltype(&XDestroyIC)>("XDestroyIC");
  if (g_method == Method::live) destroy(ic);
}

extern "C" void XSetICFocus(XIC ic) {
  static const auto focus = libx11<decltype(&XSetICFocus)>("XSetICFocus");
  if (g_method == Method::live) focus(ic);
}

extern "C" void XUnsetICFocus(XIC ic) {
  static const auto unfocus = libx11<decltype(&XUnsetICFocus)>("XUnsetICFocus");
  if (g_method == Method::live) unfocus(ic);
}

// libX11 calls XIfEvent itself only to wait for an input-method server: for its answer to a
// selection request, to the connection, and to each message. Those waits end after a second; the
// event handed back then is one each caller takes as a failure, so the method call fails and the
// method is dropped (a server that answers later is not listened to).
namespace {
using Predicate = Bool (*)(Display*, XEvent*, XPointer);

// Whether the predicate is a function of the library that holds `own`.
bool libx11_own(Predicate predicate, void* own) {
  static const void* base = [own] {
    Dl_info info{};
    return dladdr(own, &info) ? info.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return base && dladdr(reinterpret_cast<void*>(predicate), &info) && info.dli_fbase == base;
}

// The failure for the wait the predicate stands for, or false for a wait not known here.
bool failed_wait(Display* display, XEvent* event, Predicate predicate, XPointer arg) {
  XEvent probe{};
  probe.xclient.type = ClientMessage;
  probe.xclient.display = display;
  probe.xclient.format = 8;
  probe.xclient.message_type = XInternAtom(display, "_XIM_XCONNECT", True);
  if (probe.xclient.message_type != None && predicate(display, &probe, arg)) {
    *event = XEvent{};  // not a client message: the connection failed
    return true;
  }
  probe.xclient.message_type = XInternAtom(display, "_XIM_PROTOCOL", True);
  if (probe.xclient.message_type != None && predicate(display, &probe, arg)) {
    *event = probe;
    event->xclient.message_type = None;  // a message of no one's: the read failed
    return true;
  }
  // The selection wait's argument is its requestor window; no property: refused.
  probe = XEvent{};
  probe.xselection.type = SelectionNotify;
  probe.xselection.display = display;
  probe.xselection.requestor = *reinterpret_cast<const Window*>(arg);
  probe.xselection.property = None;
  if (predicate(display, &probe, arg)) {
    *event = probe;
    return true;
  }
  return false;
}
}  // namespace

extern "C" int XIfEvent(Display* display, XEvent* event, Predicate predicate, XPointer arg) {
  static const auto wait = libx11<decltype(&XIfEvent)>("XIfEvent");
  if (!libx11_own(predicate, reinterpret_cast<void*>(wait)))
    return wait(display, event, predicate, arg);
  using Clock = std::chrono::steady_clock;
  // Once the method is gone nothing more is waited for.
  const auto deadline =
      Clock::now() + (g_method == Method::gone ? Clock::duration{} : ostrafel::app::kPatience);
  for (;;) {
    // Sent first: what the connection reads while it writes is not seen by the poll below.
    XFlush(display);
    if (XCheckIfEvent(display, event, predicate, arg)) return 1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
  ostrafel::app::method_silent();
  if (failed_wait(display, event, predicate, arg)) return 1;
  return wait(display, event, predicate, arg);
}

extern "C" Bool XFilterEvent(XEvent* event, Window window) {
  static const auto filter = libx11<decltype(&XFilterEvent)>("XFilterEvent");
  // The filters of a method gone are either freed or would wait for it again.
  Bool taken = g_method == Method::live && filter(event, window);
  if (event->type == KeyPress && ostrafel::app::g_observer.filtered)
    ostrafel::app::g_observer.filtered(event->xkey.keycode, event->xkey.time, taken);
  return taken;
}

extern "C" int Xutf8LookupString(XIC ic, XKeyPressedEvent* event, char* buffer, int size,
                                 KeySym* keysym, Status* status) {
  static const auto lookup = libx11<decltype(&Xutf8LookupString)>("Xutf8LookupString");
  Status own = 0;
  if (!status) status = &own;
  if (g_method != Method::live) {
    // The context is gone with its method; the key's text comes from its own translation.
    *status = XLookupNone;
    if (keysym) *keysym = NoSymbol;
    return 0;
  }
  int count = lookup(ic, event, buffer, size, keysym, status);
  if ((*status == XLookupChars || *status == XLookupBoth) && count > 0 &&
      ostrafel::app::g_observer.looked_up) {
    ostrafel::app::g_observer.looked_up(event->keycode, event->time,
                                        std::string_view(buffer, static_cast<std::size_t>(count)));
  }
  return count;
}
