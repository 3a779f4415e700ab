// The window library takes each event with XNextEvent; a definition in the program comes before
// libX11's for its call (as XOpenIM's does, x11_input_method.cpp) and hands the event to the
// observer after libX11's own has taken it.
#include "app/x11_events.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include "util/error.hpp"

namespace ostrafel::app {
namespace {
XEventObserver g_observer = nullptr;
}  // namespace

void set_x_event_observer(XEventObserver observer) { g_observer = observer; }

}  // namespace ostrafel::app

extern "C" int XNextEvent(Display* display, XEvent* event) {
  using Next = int (*)(Display*, XEvent*);
  static const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "XNextEvent"));
  if (!next) ostrafel::fatal("libX11 has no XNextEvent");
  int result = next(display, event);
  if (ostrafel::app::g_observer) ostrafel::app::g_observer(*event);
  return result;
}
