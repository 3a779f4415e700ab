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
// (Xutf8LookupString); both are watched here, after libX11's own, and the presses the method
// holds are kept here too (InputMethodText): the loop hands in each press's text and takes what
// the method hands out (x11_events.hpp). GLFW handles each release, even one the method took, so
// a release the method hands back later is kept from it.
//
// A method server can end (a restart on update, a crash) or stop answering at any time. libX11
// frees the method and its input contexts when the server's window goes, while GLFW keeps its
// pointers to them and opens a method only at its start; and libX11 waits for a server's answer
// with no limit. So GLFW holds handles of ours for the method and its contexts, standing for
// libX11's of the moment: once the server has ended, no call reaches the old ones, keys are
// typed as without a method (those it still held as well), and a server that starts again is
// opened anew for the same contexts. A server named but not there at start is waited for in the
// same way. One that has not answered within a second is dropped for good; one whose window goes
// while it is waited on has ended, however long it had left.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/input_method_text.hpp"
#include "app/x11_events.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace ostrafel::app {
namespace {
// The presses the method holds, and the texts it handed out that the loop has not taken yet.
InputMethodText g_text;
std::vector<std::string> g_handed_out;
// libX11 waited on the method within the call being made: the method answered in it.
bool g_waited = false;

// The method is gone: what it held is typed, in the order pressed, as without it.
void hand_out_held() {
  for (std::string& text : g_text.ended())
    if (!text.empty()) g_handed_out.push_back(std::move(text));
}

template <typename F>
F libx11(const char* name) {
  auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (!f) fatal(std::string("libX11 has no ") + name);
  return f;
}

// The method GLFW opened: live; ended (its server went or was not there yet, one is awaited); or
// silent (dropped for good: it did not answer in time; its memory stays, libX11 still lists it).
enum class Method { none, live, ended, silent };
Method g_method = Method::none;
XIM g_real = nullptr;
Display* g_display = nullptr;
bool g_served = false;  // a method was live before
// The live method's server window, whose destruction libX11 watches for; and one whose
// destruction a wait saw, not yet shown to libX11.
Window g_server = None;
Window g_gone = None;
// What GLFW holds for the method. It hands its handles only to the calls defined here
// (XGetIMValues, XCreateIC, XCloseIM; XGetICValues, XSetICFocus, XUnsetICFocus,
// Xutf8LookupString, XDestroyIC); a pointer that is no handle of ours passes through unchanged.
char g_handle;
XIM handle() { return reinterpret_cast<XIM>(&g_handle); }

// What GLFW holds for an input context: libX11's of the moment, if any, and what it was made
// with, to make it again. GLFW's attribute values are numbers (a style, windows), no pointers.
struct Context {
  XIC real = nullptr;
  std::vector<std::pair<std::string, void*>> attributes;
  bool focused = false;
};
std::vector<std::unique_ptr<Context>> g_contexts;

Context* context_of(XIC ic) {
  for (auto& c : g_contexts) {
    if (reinterpret_cast<XIC>(c.get()) == ic) return c.get();
  }
  return nullptr;
}

// The name and value pairs of a libX11 call with attributes, up to its closing null name.
struct Attributes {
  static constexpr int kMost = 6;
  const char* names[kMost + 1] = {};
  void* values[kMost] = {};
  bool whole = true;  // false: more than kMost

  Attributes() = default;
  explicit Attributes(va_list args) {
    for (int n = 0; n <= kMost; ++n) {
      names[n] = va_arg(args, const char*);
      if (!names[n]) return;
      if (n < kMost) values[n] = va_arg(args, void*);
    }
    whole = false;
  }
  template <typename R, typename H>
  R pass(R (*call)(H, ...), H to) const {
    return call(to, names[0], values[0], names[1], values[1], names[2], values[2], names[3],
                values[3], names[4], values[4], names[5], values[5], nullptr);
  }
  // Values read from libX11's method or context; with none, the first name is the one that
  // failed, as libX11 answers.
  template <typename H>
  char* read(char* (*get)(H, ...), H from) const {
    if (!whole || !from) return const_cast<char*>(names[0]);
    return pass(get, from);
  }
};

constexpr auto kPatience = std::chrono::seconds(1);

using Create = XIC (*)(XIM, ...);
Create libx11_create() {
  static const auto create = libx11<Create>("XCreateIC");
  return create;
}

// Makes libX11's context for one of GLFW's with the method of the moment.
void make_real(Context& c) {
  Attributes a;
  int n = 0;
  for (const auto& [name, value] : c.attributes) {
    a.names[n] = name.c_str();
    a.values[n++] = value;
  }
  a.names[n] = nullptr;
  c.real = a.pass(libx11_create(), g_real);
  if (c.real && c.focused) XSetICFocus(c.real);
}

void forget_real() {
  g_real = nullptr;
  g_server = None;
  for (auto& c : g_contexts) c->real = nullptr;
}

std::string_view method_name(const char* modifiers) {
  if (!modifiers) return {};
  std::string_view m(modifiers);
  auto at = m.find("@im=");
  if (at == std::string_view::npos) return {};
  std::string_view name = m.substr(at + 4);
  return name.substr(0, name.find('@'));
}

// The window of the server libX11 takes for the named method: the first listed server whose
// selection has an owner and whose names ("@server=a,b") hold it, as libX11 looks. None when
// there is none (Xlib's own method has no server).
Window server_window(Display* display) {
  std::string_view name = method_name(std::getenv("XMODIFIERS"));
  Atom servers = XInternAtom(display, "XIM_SERVERS", True);
  if (name.empty() || servers == None) return None;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, RootWindow(display, 0), servers, 0, 1000000, False, XA_ATOM,
                         &type, &format, &count, &after, &data) != Success) {
    return None;
  }
  Window found = None;
  if (data && type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count && found == None; ++i) {
      Window owner = XGetSelectionOwner(display, atoms[i]);
      if (owner == None) continue;
      char* text = XGetAtomName(display, atoms[i]);
      if (!text) continue;
      std::string_view names(text);
      constexpr std::string_view kCategory = "@server=";
      if (names.starts_with(kCategory)) {
        names.remove_prefix(kCategory.size());
        for (;;) {
          auto comma = names.find(',');
          if (names.substr(0, comma) == name) found = owner;
          if (found != None || comma == std::string_view::npos) break;
          names.remove_prefix(comma + 1);
        }
      }
      XFree(text);
    }
  }
  if (data) XFree(data);
  return found;
}

void method_ended(XIM, XPointer, XPointer);

// Opens the method and makes a context of it for each of GLFW's; false when there is none, or
// it fell silent meanwhile.
bool open_real(Display* display, XrmDatabase db, char* name, char* class_name) {
  static const auto open = libx11<decltype(&XOpenIM)>("XOpenIM");
  XIM im = open(display, db, name, class_name);
  if (!im) return false;
  if (g_method == Method::silent) {
    // Fell silent while it opened: closed at once, since no wait on it lasts any longer now.
    static const auto close = libx11<decltype(&XCloseIM)>("XCloseIM");
    close(im);
    return false;
  }
  XIMCallback ended{nullptr, reinterpret_cast<XIMProc>(method_ended)};
  XSetIMValues(im, XNDestroyCallback, &ended, nullptr);
  g_real = im;
  g_display = display;
  g_method = Method::live;
  g_served = true;
  g_server = server_window(display);
  for (auto& c : g_contexts) {
    if (g_method == Method::live) make_real(*c);
  }
  return g_method == Method::live;
}

// A server has started (or was there when the wait for one began): the method again.
void instantiated(Display* display, XPointer, XPointer) {
  if (g_method != Method::ended) return;
  bool again = g_served;
  if (!open_real(display, nullptr, nullptr, nullptr)) return;
  if (again) {
    log::info(log::target::app, "an input method is back; keys go through it again");
  } else {
    log::info(log::target::app, "the input method has started; keys go through it");
  }
}

// Set where a server is to be awaited, often from within libX11's handling of an end; the watch
// begins once that is done.
bool g_await = false;
bool g_awaiting = false;

void await_server() {
  g_await = false;
  if (g_awaiting || !g_display) return;
  g_awaiting = XRegisterIMInstantiateCallback(g_display, nullptr, nullptr, nullptr, instantiated,
                                              nullptr) != 0;
}

void end_method() {
  g_method = Method::ended;
  forget_real();
  hand_out_held();
  g_await = true;
  log::info(log::target::app,
            "the input method ended; keys are typed without one until a server is back");
}

// libX11 frees the method and its contexts right after this.
void method_ended(XIM, XPointer, XPointer) {
  if (g_method == Method::live) end_method();
}

// Whether the live method's server window is destroyed, by the events queued and read now; the
// destruction stays queued.
bool server_gone(Display* display) {
  if (g_method != Method::live || g_server == None) return false;
  bool gone = false;
  XEvent unused;
  XCheckIfEvent(
      display, &unused,
      [](Display*, XEvent* e, XPointer seen) {
        if (e->type == DestroyNotify && e->xdestroywindow.window == g_server)
          *reinterpret_cast<bool*>(seen) = true;
        return False;
      },
      reinterpret_cast<XPointer>(&gone));
  return gone;
}

// The server went while libX11 waited on it, within a call on the method: it is ended now, and
// freed by libX11 once that call is done (settle).
void method_gone() {
  g_gone = g_server;
  end_method();
}

// Shows libX11 the destruction a wait saw, before any other event reaches the ended method's
// filters (each would wait on it again), so that it frees the method as at any end.
void settle() {
  if (g_gone == None) return;
  Window gone = std::exchange(g_gone, None);
  static const auto filter = libx11<decltype(&XFilterEvent)>("XFilterEvent");
  XEvent destroyed;
  if (XCheckTypedWindowEvent(g_display, gone, DestroyNotify, &destroyed)) filter(&destroyed, None);
}

// After a call into libX11 on the method, outside libX11: what an end in it leaves to do.
void after_call() {
  settle();
  if (g_await) await_server();
}

// The named method's server is not there at start: it is awaited as one that ended.
void not_there() {
  g_method = Method::ended;
  g_await = true;
  log::info(log::target::app,
            "the input method named is not there; keys are typed without one until it starts");
}

void method_silent() {
  if (g_method == Method::silent) return;
  g_method = Method::silent;
  forget_real();
  hand_out_held();
  log::error(log::target::app,
             "the input method did not answer within a second; typing goes on without it until "
             "the program restarts");
}

// With no method of the moment, GLFW asks only whether the style it uses is offered, to keep the
// method at all: it is. A method that comes without it makes no context for GLFW's.
char* styles_awaited(const Attributes& a) {
  char* failed = const_cast<char*>(a.names[0]);
  if (!a.whole || !failed || std::strcmp(failed, XNQueryInputStyle) != 0 || a.names[1])
    return failed;
  // One block, as libX11's answer, so that XFree takes it.
  auto* styles = static_cast<XIMStyles*>(std::malloc(sizeof(XIMStyles) + sizeof(XIMStyle)));
  if (!styles) return failed;
  styles->count_styles = 1;
  styles->supported_styles = reinterpret_cast<XIMStyle*>(styles + 1);
  styles->supported_styles[0] = XIMPreeditNothing | XIMStatusNothing;
  *static_cast<XIMStyles**>(a.values[0]) = styles;
  return nullptr;
}
}  // namespace

bool input_method_named(const char* modifiers) {
  std::string_view name = method_name(modifiers);
  return !name.empty() && name != "none";
}

void input_method_press(std::uint32_t keycode, std::string& text) { g_text.press(keycode, text); }

std::vector<std::string> take_input_method_texts() { return std::exchange(g_handed_out, {}); }

}  // namespace ostrafel::app

namespace app = ostrafel::app;
using app::g_method;
using app::libx11;
using app::Method;

extern "C" XIM XOpenIM(Display* display, XrmDatabase db, char* name, char* class_name) {
  if (!app::input_method_named(std::getenv("XMODIFIERS"))) return nullptr;
  if (g_method != Method::none) return nullptr;
  app::g_display = display;
  if (!app::open_real(display, db, name, class_name)) {
    if (g_method == Method::silent) return nullptr;
    if (g_method == Method::none) app::not_there();
  }
  app::after_call();
  return app::handle();
}

extern "C" Status XCloseIM(XIM im) {
  static const auto close = libx11<decltype(&XCloseIM)>("XCloseIM");
  if (im != app::handle()) return close(im);
  app::settle();
  if (app::g_awaiting) {
    XUnregisterIMInstantiateCallback(app::g_display, nullptr, nullptr, nullptr, app::instantiated,
                                     nullptr);
    app::g_awaiting = false;
  }
  // A silent method is left as it is; the next start of the window library may open another.
  Status closed = g_method == Method::live ? close(app::g_real) : 0;
  app::forget_real();
  app::g_contexts.clear();
  // What the next start of the window library opens begins afresh.
  app::g_text = {};
  app::g_handed_out.clear();
  g_method = Method::none;
  app::g_served = app::g_await = false;
  return closed;
}

extern "C" char* XGetIMValues(XIM im, ...) {
  using Get = char* (*)(XIM, ...);
  static const auto get = libx11<Get>("XGetIMValues");
  va_list args;
  va_start(args, im);
  app::Attributes a(args);
  va_end(args);
  if (im == app::handle() && g_method == Method::ended) return app::styles_awaited(a);
  return a.read(get, im == app::handle() ? app::g_real : im);
}

extern "C" XIC XCreateIC(XIM im, ...) {
  va_list args;
  va_start(args, im);
  app::Attributes a(args);
  va_end(args);
  if (!a.whole) return nullptr;
  if (im != app::handle()) return a.pass(app::libx11_create(), im);
  XIC real = g_method == Method::live ? a.pass(app::libx11_create(), app::g_real) : nullptr;
  // While a method is awaited (its server ended, maybe while this one was made) the context is
  // made once it is there.
  if (g_method == Method::ended) real = nullptr;
  if (!real && g_method != Method::ended) return nullptr;
  auto c = std::make_unique<app::Context>();
  c->real = real;
  for (int n = 0; a.names[n]; ++n) c->attributes.emplace_back(a.names[n], a.values[n]);
  app::g_contexts.push_back(std::move(c));
  return reinterpret_cast<XIC>(app::g_contexts.back().get());
}

extern "C" char* XGetICValues(XIC ic, ...) {
  using Get = char* (*)(XIC, ...);
  static const auto get = libx11<Get>("XGetICValues");
  va_list args;
  va_start(args, ic);
  app::Attributes a(args);
  va_end(args);
  app::Context* c = app::context_of(ic);
  return a.read(get, c ? c->real : ic);
}

extern "C" void XDestroyIC(XIC ic) {
  static const auto destroy = libx11<decltype(&XDestroyIC)>("XDestroyIC");
  app::Context* c = app::context_of(ic);
  if (!c) return destroy(ic);
  if (c->real) destroy(c->real);
  std::erase_if(app::g_contexts, [c](const auto& held) { return held.get() == c; });
}

namespace {
// The focus is kept for a context made again.
void focus(XIC ic, bool focused, void (*call)(XIC)) {
  app::Context* c = app::context_of(ic);
  if (c) c->focused = focused;
  if (XIC real = c ? c->real : ic) call(real);
}
}  // namespace

extern "C" void XSetICFocus(XIC ic) {
  static const auto set = libx11<decltype(&XSetICFocus)>("XSetICFocus");
  focus(ic, true, set);
}

extern "C" void XUnsetICFocus(XIC ic) {
  static const auto unset = libx11<decltype(&XUnsetICFocus)>("XUnsetICFocus");
  focus(ic, false, unset);
}

// libX11 calls XIfEvent itself only to wait for an input-method server: for its answer to a
// selection request, to the connection, and to each message. Those waits end after a second, or
// at once when the server's window is destroyed (a server that crashes at a key never answers it);
// the event handed back then is one each caller takes as a failure, so the method call fails. A
// method that failed so for lack of an answer is dropped (a server that answers later is not
// listened to); one whose server went has ended.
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
  static const auto if_event = libx11<decltype(&XIfEvent)>("XIfEvent");
  if (!libx11_own(predicate, reinterpret_cast<void*>(if_event)))
    return if_event(display, event, predicate, arg);
  app::g_waited = true;
  using Clock = std::chrono::steady_clock;
  // Once the method is silent, or its server went within the call that waits, nothing more is
  // waited for.
  const bool over = g_method == Method::silent || app::g_gone != None;
  const auto deadline = Clock::now() + (over ? Clock::duration{} : app::kPatience);
  for (;;) {
    // Sent first: what the connection reads while it writes is not seen by the poll below.
    XFlush(display);
    if (XCheckIfEvent(display, event, predicate, arg)) return 1;
    if (app::server_gone(display)) {
      app::method_gone();
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (!over) app::method_silent();
      break;
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
  if (failed_wait(display, event, predicate, arg)) return 1;
  return if_event(display, event, predicate, arg);
}

extern "C" Bool XFilterEvent(XEvent* event, Window window) {
  static const auto filter = libx11<decltype(&XFilterEvent)>("XFilterEvent");
  // An ended method's filters went with it; libX11 still watches for a new server. A silent
  // one's would wait for it again.
  app::settle();
  app::g_waited = false;
  Bool taken = (g_method == Method::live || g_method == Method::ended) && filter(event, window);
  const bool answered = app::g_waited;
  app::after_call();
  if (event->type == KeyPress)
    app::g_text.filtered(event->xkey.keycode, event->xkey.time, taken, answered);
  // The window library handles every release, filtered or not, but passes by events of windows
  // it does not know: a release handed back went out when the method took it.
  if (event->type == KeyRelease &&
      app::g_text.released(event->xkey.keycode, event->xkey.time, taken))
    event->xany.window = None;
  return taken;
}

extern "C" int Xutf8LookupString(XIC ic, XKeyPressedEvent* event, char* buffer, int size,
                                 KeySym* keysym, Status* status) {
  static const auto lookup = libx11<decltype(&Xutf8LookupString)>("Xutf8LookupString");
  Status own = 0;
  if (!status) status = &own;
  app::Context* c = app::context_of(ic);
  XIC real = c ? c->real : ic;
  if (!real) {
    // The context is gone with its method; the key's text comes from its own translation.
    *status = XLookupNone;
    if (keysym) *keysym = NoSymbol;
    return 0;
  }
  int count = lookup(real, event, buffer, size, keysym, status);
  // Each press looked up is reported, those without text too: the copy of a press the method
  // held comes back so. One that did not fit is looked up again.
  if (*status != XBufferOverflow && event->type == KeyPress) {
    bool chars = (*status == XLookupChars || *status == XLookupBoth) && count > 0;
    auto text = app::g_text.looked_up(
        event->keycode, event->time,
        chars ? std::string_view(buffer, static_cast<std::size_t>(count)) : std::string_view());
    if (text && !text->empty()) app::g_handed_out.push_back(std::move(*text));
  }
  return count;
}
