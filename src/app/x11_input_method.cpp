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
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string_view>

#include "app/x11_events.hpp"
#include "util/error.hpp"

namespace ostrafel::app {
namespace {
InputMethodObserver g_observer;

template <typename F>
F libx11(const char* name) {
  auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (!f) fatal(std::string("libX11 has no ") + name);
  return f;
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

extern "C" XIM XOpenIM(Display* display, XrmDatabase db, char* name, char* class_name) {
  if (!ostrafel::app::input_method_named(std::getenv("XMODIFIERS"))) return nullptr;
  static const auto open = ostrafel::app::libx11<decltype(&XOpenIM)>("XOpenIM");
  return open(display, db, name, class_name);
}

extern "C" Bool XFilterEvent(XEvent* event, Window window) {
  static const auto filter = ostrafel::app::libx11<decltype(&XFilterEvent)>("XFilterEvent");
  Bool taken = filter(event, window);
  if (event->type == KeyPress && ostrafel::app::g_observer.filtered)
    ostrafel::app::g_observer.filtered(event->xkey.keycode, event->xkey.time, taken);
  return taken;
}

extern "C" int Xutf8LookupString(XIC ic, XKeyPressedEvent* event, char* buffer, int size,
                                 KeySym* keysym, Status* status) {
  static const auto lookup =
      ostrafel::app::libx11<decltype(&Xutf8LookupString)>("Xutf8LookupString");
  Status own = 0;
  if (!status) status = &own;
  int count = lookup(ic, event, buffer, size, keysym, status);
  if ((*status == XLookupChars || *status == XLookupBoth) && count > 0 &&
      ostrafel::app::g_observer.looked_up) {
    ostrafel::app::g_observer.looked_up(event->keycode, event->time,
                                        std::string_view(buffer, static_cast<std::size_t>(count)));
  }
  return count;
}
