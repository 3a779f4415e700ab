// GLFW looks for a window manager at its start: the root window's _NET_SUPPORTING_WM_CHECK names
// the manager's window, which must carry the same mark naming itself. A manager that ended (a
// crash, a replacement) leaves the root's mark naming a window that is gone, and GLFW 3.3.8 then
// returns with its X error handler still taken: its next take of the handler fails an assertion
// and the program aborts. A definition in the program comes before libX11's for GLFW's call (as
// XOpenIM's does, x11_input_method.cpp): the root's mark reads as absent unless the window it
// names marks itself, which is what GLFW makes of a stale mark anyway (no window manager), and it
// then never reaches the path that keeps the handler.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/error.hpp"

namespace {

bool is_root(Display* display, Window window) {
  for (int i = 0; i < ScreenCount(display); ++i)
    if (RootWindow(display, i) == window) return true;
  return false;
}

// Asked through XCB on the same connection: an error for a window that is gone comes back with
// the reply instead of reaching Xlib's handler, whichever is installed.
bool marks_itself(Display* display, Window window, Atom mark) {
  xcb_connection_t* c = XGetXCBConnection(display);
  const auto id = static_cast<xcb_window_t>(window);
  auto cookie = xcb_get_property(c, 0, id, static_cast<xcb_atom_t>(mark), XCB_ATOM_WINDOW, 0, 1);
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, &error);
  bool marked = false;
  if (reply && reply->type == XCB_ATOM_WINDOW && reply->format == 32 &&
      xcb_get_property_value_length(reply) >= 4) {
    std::uint32_t named = 0;
    std::memcpy(&named, xcb_get_property_value(reply), 4);
    marked = named == id;
  }
  std::free(reply);
  std::free(error);
  return marked;
}

}  // namespace

extern "C" int XGetWindowProperty(Display* display, Window window, Atom property, long offset,
                                  long length, Bool remove, Atom type, Atom* actual_type,
                                  int* actual_format, unsigned long* count,
                                  unsigned long* bytes_after, unsigned char** value) {
  using Get = int (*)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                      unsigned long*, unsigned char**);
  static const auto get = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "XGetWindowProperty"));
  if (!get) ostrafel::fatal("libX11 has no XGetWindowProperty");
  const int result = get(display, window, property, offset, length, remove, type, actual_type,
                         actual_format, count, bytes_after, value);
  if (result != Success || *actual_type != XA_WINDOW || *actual_format != 32 || *count == 0 ||
      !*value || !is_root(display, window))
    return result;
  const Atom mark = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (mark == None || property != mark) return result;
  // Format 32 items come as longs.
  const auto named = static_cast<Window>(reinterpret_cast<unsigned long*>(*value)[0]);
  if (marks_itself(display, named, mark)) return result;
  XFree(*value);
  *value = nullptr;
  *actual_type = None;
  *actual_format = 0;
  *count = 0;
  *bytes_after = 0;
  return result;
}
