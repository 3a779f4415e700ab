#include "app/glfw_loop.hpp"

#include <cstdio>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/x11_events.hpp"
#include <fmt/format.h>

#include "util/log.hpp"

namespace ostrafel::app {
namespace {

std::atomic<bool> g_loop_exists{false};
// The one loop, for the X error handler.
GlfwEventLoop* g_loop = nullptr;
std::string g_last_glfw_error;

void on_glfw_error(int code, const char* description) {
  g_last_glfw_error = description ? description : "unknown error";
  log::debug(log::target::app, "window library error {}: {}", code, g_last_glfw_error);
}

// Xlib's default handler ends the process on any protocol error, and a request the server
// refuses (a property longer than it takes, say) must not do that. The window library puts a
// handler of its own in place around the calls whose errors it checks, and the one it found back
// afterwards; ours is in place from the opening of the window system to its close.
XErrorHandler g_previous_x_error_handler = nullptr;
// A window whose existence is being checked; the error that says it does not is expected.
::Window g_probed_window = 0;
bool g_probe_failed = false;

int on_x_error(Display* display, XErrorEvent* event) {
  if (g_probed_window != 0 && event->resourceid == g_probed_window) {
    g_probe_failed = true;
    return 0;
  }
  if (g_loop && g_loop->is_gone_window(event->resourceid)) {
    log::debug(log::target::app, "a request for the destroyed window 0x{:x} failed",
               event->resourceid);
    return 0;
  }
  // A window of ours that the server no longer knows was destroyed by another client, maybe
  // before its destruction reached us.
  if (g_loop && event->error_code == BadWindow) g_loop->window_gone(event->resourceid);
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  log::error(log::target::app,
             "the X server refused a request: {} (request {}.{}, resource 0x{:x})", text,
             event->request_code, event->minor_code, event->resourceid);
  return 0;
}

// The desktop's scale (Xft.dpi / 96) as the window library read it at start. One that is not
// positive, or beyond 8 either way (Xft.dpi 0 made a 0 x 0 window, 9600 one of 14,400 pixels), is
// no setting anyone meant: 1 instead.
float usable_desktop_scale(float scale) {
  if (std::isfinite(scale) && scale >= 1.0f / 8 && scale <= 8.0f) return scale;
  return 1.0f;
}

// Whether the X server made the window: the library reports only a failure of its own, while the
// server's refusal (a size it does not take) would surface later as errors about an unknown
// window.
bool window_exists(Display* display, ::Window xid) {
  g_probed_window = xid;
  g_probe_failed = false;
  XWindowAttributes attributes;
  bool exists = XGetWindowAttributes(display, xid, &attributes) != 0 && !g_probe_failed;
  g_probed_window = 0;
  return exists;
}

// Xlib's default ends the process with a terse line of its own and nothing flushed. Once the
// connection is gone no window call can succeed, and the handler must not return.
int on_x_io_error(Display*) {
  log::error(log::target::app, "Lost the connection to the X server");
  log::flush();
  std::fflush(nullptr);
  _exit(1);
}

// The largest clipboard text the window library can hand to another program: it answers with the
// whole text in one ChangeProperty request, whose header takes 7 of the request's 4-byte units
// (with the big-request length field).
std::size_t clipboard_text_limit() {
  Display* display = glfwGetX11Display();
  if (!display) return 0;
  long units = XExtendedMaxRequestSize(display);
  if (units <= 0) units = XMaxRequestSize(display);
  return units > 7 ? static_cast<std::size_t>(units - 7) * 4 : 0;
}

GlfwEventLoop* loop_of(GLFWwindow* w) {
  return static_cast<GlfwEventLoop*>(glfwGetWindowUserPointer(w));
}

screen::MouseButton mouse_button(int button) {
  switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT: return {screen::MouseButton::Left, 0};
    case GLFW_MOUSE_BUTTON_RIGHT: return {screen::MouseButton::Right, 0};
    case GLFW_MOUSE_BUTTON_MIDDLE: return {screen::MouseButton::Middle, 0};
    case GLFW_MOUSE_BUTTON_4: return {screen::MouseButton::Back, 0};
    case GLFW_MOUSE_BUTTON_5: return {screen::MouseButton::Forward, 0};
    default: return {screen::MouseButton::Other, static_cast<std::uint16_t>(button)};
  }
}

void install_callbacks(GLFWwindow* w) {
  glfwSetWindowCloseCallback(w, [](GLFWwindow* win) {
    // Whether to close is the application's decision.
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    loop_of(win)->queue(wev::CloseRequested{});
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
    auto* loop = loop_of(win);
    loop->queue(wev::Focused{focused == GLFW_TRUE});
    if (focused && loop->keyboard()) {
      std::vector<WindowEvent> events;
      loop->keyboard()->refresh_from_x11(events);
      for (auto& e : events) loop->queue(std::move(e));
    }
    // The library releases the keys it knows right after this callback; those releases still
    // pair with their presses. What is left is forgotten once the batch is done.
    if (!focused) loop->forget_keys_after_batch();
  });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) { loop_of(win)->queue(wev::Exposed{}); });
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* win, int width, int height) {
    loop_of(win)->queue(wev::Resized{static_cast<std::uint32_t>(std::max(width, 0)),
                                     static_cast<std::uint32_t>(std::max(height, 0))});
  });
  glfwSetWindowContentScaleCallback(w, [](GLFWwindow* win, float x, float) {
    loop_of(win)->queue(wev::ScaleFactorChanged{usable_desktop_scale(x)});
  });
  glfwSetKeyCallback(w, [](GLFWwindow* win, int, int scancode, int action, int mods) {
    auto* loop = loop_of(win);
    if (!loop->keyboard() || scancode <= 0) return;
    // Releases the library makes up on focus loss carry no lock bits; only presses are trusted.
    if (action != GLFW_RELEASE) {
      loop->keyboard()->sync_locks(mods & GLFW_MOD_CAPS_LOCK, mods & GLFW_MOD_NUM_LOCK);
    }
    KeyAction a = action == GLFW_PRESS    ? KeyAction::Press
                  : action == GLFW_REPEAT ? KeyAction::Repeat
                                          : KeyAction::Release;
    std::vector<WindowEvent> events;
    loop->keyboard()->key(static_cast<std::uint32_t>(scancode), a, events);
    for (auto& e : events) {
      auto* press = std::get_if<wev::KeyboardInput>(&e);
      if (press && press->pressed)
        input_method_press(static_cast<std::uint32_t>(scancode), press->text);
      loop->queue(std::move(e));
    }
  });
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
    loop_of(win)->queue(wev::CursorMoved{x, y});
  });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int entered) {
    if (entered) {
      loop_of(win)->queue(wev::CursorEntered{});
    } else {
      loop_of(win)->queue(wev::CursorLeft{});
    }
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double dx, double dy) {
    loop_of(win)->queue(wev::MouseWheel{wev::MouseWheel::Unit::Lines, dx, dy});
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int) {
    loop_of(win)->queue(wev::MouseInput{mouse_button(button), action == GLFW_PRESS});
  });
}

class GlfwWindow final : public screen::Window {
 public:
  GlfwWindow(GLFWwindow* w, GlfwEventLoop* loop) : window_(w), loop_(loop) {
    loop_->add_window(glfwGetX11Window(w));
  }
  ~GlfwWindow() override {
    ::Window xid = glfwGetX11Window(window_);
    glfwDestroyWindow(window_);
    // After the library's requests for it, whose errors are expected for a destroyed window.
    loop_->remove_window(xid);
  }

  void set_title(const std::string& title) override { glfwSetWindowTitle(window_, title.c_str()); }
  screen::PhysicalSize inner_size() const override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
  }
  double scale_factor() const override {
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(window_, &x, &y);
    return usable_desktop_scale(x);
  }
  void set_foreground() override {
    if (!glfwGetWindowAttrib(window_, GLFW_VISIBLE) ||
        glfwGetWindowAttrib(window_, GLFW_ICONIFIED) ||
        glfwGetWindowAttrib(window_, GLFW_FOCUSED)) {
      return;
    }
    glfwFocusWindow(window_);
  }
  void request_redraw() override { loop_->ask_redraw(); }
  void set_cursor_visible(bool visible) override {
    glfwSetInputMode(window_, GLFW_CURSOR, visible ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_HIDDEN);
  }
  void set_cursor_pos(double x, double y) override {
    // The window library places the pointer in window coordinates, not framebuffer pixels.
    int ww = 0, wh = 0, fw = 0, fh = 0;
    glfwGetWindowSize(window_, &ww, &wh);
    glfwGetFramebufferSize(window_, &fw, &fh);
    if (ww > 0 && wh > 0 && fw > 0 && fh > 0) {
      x *= static_cast<double>(ww) / fw;
      y *= static_cast<double>(wh) / fh;
    }
    glfwSetCursorPos(window_, x, y);
  }
  std::shared_ptr<clipboard::Clipboard> make_clipboard() override {
    return clipboard::make_glfw_clipboard(window_, clipboard_text_limit());
  }
  GLFWwindow* glfw_window() const override { return window_; }

 private:
  GLFWwindow* window_;
  GlfwEventLoop* loop_;
};

}  // namespace

std::optional<KeyboardLayout> x11_keyboard_layout() {
  Display* display = glfwGetX11Display();
  if (!display) return std::nullopt;
  Atom names = XInternAtom(display, "_XKB_RULES_NAMES", True);
  if (names == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), names, 0, 1024, False, XA_STRING,
                         &type, &format, &count, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  // Five NUL-separated fields: rules, model, layout, variant, options.
  std::string fields[5];
  std::size_t field = 0;
  for (unsigned long i = 0; i < count && field < 5; ++i) {
    if (data[i] == 0) {
      ++field;
    } else {
      fields[field].push_back(static_cast<char>(data[i]));
    }
  }
  XFree(data);
  if (type != XA_STRING || format != 8) return std::nullopt;
  return KeyboardLayout{fields[0], fields[1], fields[2], fields[3], fields[4]};
}

Result<std::unique_ptr<GlfwEventLoop>> GlfwEventLoop::create() {
  if (g_loop_exists.exchange(true)) {
    return fail("An event loop already exists in this process");
  }
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) {
    g_loop_exists = false;
    return fail("Cannot open the window system: " + g_last_glfw_error);
  }
  g_previous_x_error_handler = XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_x_io_error);
  std::unique_ptr<GlfwEventLoop> loop(new GlfwEventLoop());
  g_loop = loop.get();
  set_x_event_observer([](const XEvent& event) {
    if (g_loop) g_loop->observe_x_event(event);
  });
  auto locale = compose_locale_from_env();
  Display* display = glfwGetX11Display();
  auto keyboard =
      KeyTranslator::create_from_x11(display ? XGetXCBConnection(display) : nullptr, locale);
  if (!keyboard) {
    log::debug(log::target::app, "{}; using the layout the server names",
               keyboard.error().message());
    keyboard = KeyTranslator::create(x11_keyboard_layout().value_or(KeyboardLayout{}), locale);
  }
  if (!keyboard) {
    // The keyboard then stays silent; the window still works.
    log::error(log::target::app, "{}", keyboard.error().message());
  } else {
    loop->keyboard_ = std::move(*keyboard);
    loop->follow_keymap_changes();
  }
  float x = 1.0f, y = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
  loop->desktop_scale_ = usable_desktop_scale(x);
  if (loop->desktop_scale_ != x)
    log::warn(log::target::app, "the desktop's scale {} (Xft.dpi / 96) is unusable; using 1", x);
  return loop;
}

GlfwEventLoop::~GlfwEventLoop() {
  set_x_event_observer(nullptr);
  glfwTerminate();
  g_loop = nullptr;
  XSetErrorHandler(g_previous_x_error_handler);
  g_loop_exists = false;
}

Result<screen::WindowHandle> GlfwEventLoop::create_window(const WindowAttributes& attributes) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  // Scaled here rather than by the library, which would take an unusable desktop scale as it is.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_FALSE);
  // Shown only once the icon and the callbacks are in place, so it never appears without them.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  g_last_glfw_error.clear();
  // The library has no "no size" default; this is the size other toolkits open with.
  const int width = static_cast<int>(std::lround(800 * desktop_scale_));
  const int height = static_cast<int>(std::lround(600 * desktop_scale_));
  GLFWwindow* w = glfwCreateWindow(width, height, attributes.title.c_str(), nullptr, nullptr);
  if (!w) return fail("Cannot create the window: " + g_last_glfw_error);
  if (Display* display = glfwGetX11Display();
      display && !window_exists(display, glfwGetX11Window(w))) {
    glfwDestroyWindow(w);
    return fail(fmt::format("Cannot create the window: the X server refused a window of {} x {}",
                            width, height));
  }
  glfwSetWindowUserPointer(w, this);
  glfwSetInputMode(w, GLFW_LOCK_KEY_MODS, GLFW_TRUE);
  if (attributes.icon && !attributes.icon->rgba.empty()) {
    GLFWimage image{static_cast<int>(attributes.icon->width),
                    static_cast<int>(attributes.icon->height),
                    const_cast<unsigned char*>(attributes.icon->rgba.data())};
    glfwSetWindowIcon(w, 1, &image);
  }
  install_callbacks(w);
  auto window = std::make_shared<GlfwWindow>(w, this);
  show(w);
  return screen::WindowHandle(std::move(window));
}

// The library's show waits for the window to become visible, and that wait ends only by a timeout
// that does not run while the queue holds any other event: a window manager that holds the map
// request (stopped, or ended before it answered) kept the program there for good, spinning a core
// with the end signals unseen. Only the map is asked for here; the focus the library gives a
// window it shows follows the window's first visibility notice, whenever that comes. Nor does the
// first frame wait for the map's exposure: a window not yet mapped is drawn all the same.
//
// A window manager that is starting up can lose the request (openbox started at the same moment
// left the window unmapped for good in about half the starts): until the window is mapped, or a
// manager has taken it, the map is asked for again when a manager takes over the screen and
// after a while, each while twice the last up to a few seconds.
constexpr auto kMapPatience = std::chrono::milliseconds(500);
constexpr auto kMostMapPatience = std::chrono::seconds(8);

void GlfwEventLoop::show(GLFWwindow* w) {
  const ::Window xid = glfwGetX11Window(w);
  for (auto& x : windows_) {
    if (x.xid != xid) continue;
    x.focus_when_visible = w;
    x.map_awaited = true;
    x.map_patience = kMapPatience;
    x.map_again_at = std::chrono::steady_clock::now() + kMapPatience;
  }
  Display* display = glfwGetX11Display();
  // A manager that takes the screen says so to the root's structure listeners (ICCCM 2.8).
  const ::Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, root, &attributes))
    XSelectInput(display, root, attributes.your_event_mask | StructureNotifyMask);
  XMapWindow(display, xid);
  XFlush(display);
  ask_redraw();
}

void GlfwEventLoop::map_again(bool now) {
  Display* display = glfwGetX11Display();
  const auto at = std::chrono::steady_clock::now();
  bool asked = false;
  for (auto& x : windows_) {
    if (!x.map_awaited || x.gone || (!now && at < x.map_again_at)) continue;
    x.map_patience =
        std::min<std::chrono::steady_clock::duration>(2 * x.map_patience, kMostMapPatience);
    x.map_again_at = at + x.map_patience;
    log::debug(log::target::app, "the window 0x{:x} is not mapped yet; asking again", x.xid);
    XMapWindow(display, x.xid);
    asked = true;
  }
  if (asked) XFlush(display);
}

std::optional<std::chrono::steady_clock::time_point> GlfwEventLoop::map_again_at() const {
  std::optional<std::chrono::steady_clock::time_point> at;
  for (const auto& x : windows_)
    if (x.map_awaited && !x.gone && (!at || x.map_again_at < *at)) at = x.map_again_at;
  return at;
}

// A new layout, a remapped keycode and a layout switch reach the keyboard while the window has the
// focus; the window library asks only for the group, for its own key names.
void GlfwEventLoop::follow_keymap_changes() {
  Display* display = glfwGetX11Display();
  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!display || !XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor))
    return;
  xkb_event_base_ = event_base;
  const unsigned long maps = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(display, XkbUseCoreKbd, maps, maps);
  XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask,
                        XkbGroupStateMask);
}

void GlfwEventLoop::queue(WindowEvent event) {
  take_method_texts();
  queue_.push_back(std::move(event));
}

void GlfwEventLoop::take_method_texts() {
  for (std::string& text : take_input_method_texts()) queue_.push_back(wev::Text{std::move(text)});
}

void GlfwEventLoop::remove_window(unsigned long xid) {
  std::erase_if(windows_, [&](const XWindow& w) { return w.xid == xid; });
}

void GlfwEventLoop::window_gone(unsigned long xid) {
  for (auto& w : windows_) {
    if (w.xid != xid || w.gone) continue;
    w.gone = true;
    log::info(log::target::app, "the window 0x{:x} was destroyed by another client; ending", xid);
    queue(wev::EndForced{});
  }
}

bool GlfwEventLoop::is_gone_window(unsigned long xid) const {
  return std::ranges::any_of(windows_, [&](const XWindow& w) { return w.xid == xid && w.gone; });
}

void GlfwEventLoop::observe_x_event(const XEvent& event) {
  if (event.type == DestroyNotify) {
    window_gone(event.xdestroywindow.window);
  } else if (event.type == MapNotify || event.type == ReparentNotify) {
    // Mapped, or taken by a window manager, which decides from then on whether it shows.
    const ::Window xid = event.type == MapNotify ? event.xmap.window : event.xreparent.window;
    const bool taken = event.type == MapNotify ||
                       event.xreparent.parent != DefaultRootWindow(event.xreparent.display);
    for (auto& w : windows_)
      if (w.xid == xid && taken) w.map_awaited = false;
  } else if (event.type == ClientMessage && event.xclient.format == 32 &&
             event.xclient.window == DefaultRootWindow(event.xclient.display)) {
    // A window manager has taken the screen: the selection it took is WM_S<screen>.
    Display* display = event.xclient.display;
    const auto manager = fmt::format("WM_S{}", DefaultScreen(display));
    if (event.xclient.message_type == XInternAtom(display, "MANAGER", False) &&
        static_cast<Atom>(event.xclient.data.l[1]) == XInternAtom(display, manager.c_str(), False))
      map_again(true);
  } else if (event.type == VisibilityNotify) {
    for (auto& w : windows_)
      if (w.xid == event.xvisibility.window && w.focus_when_visible)
        glfwFocusWindow(std::exchange(w.focus_when_visible, nullptr));
  } else if (event.type == MappingNotify) {
    if (keyboard_ && event.xmapping.request != MappingPointer) keyboard_->keymap_changed();
  } else if (xkb_event_base_ >= 0 && event.type == xkb_event_base_ && keyboard_) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbMapNotify) {
      keyboard_->keymap_changed();
    } else if (xkb.any.xkb_type == XkbStateNotify && (xkb.state.changed & XkbGroupStateMask)) {
      keyboard_->group_changed(xkb.state.base_group, xkb.state.latched_group,
                               xkb.state.locked_group);
    }
  }
}

// As the library's own wait, which sees only the X connection, with the end signals beside it
// and, while a redraw waits for the display, the frame's own deadline and descriptor; and until
// the next ask for a window's map.
void GlfwEventLoop::wait(const gfx::NextFrame* frame) const {
  Display* display = glfwGetX11Display();
  if (!display) {
    if (!frame) {
      glfwWaitEvents();
    } else if (auto left = frame->at - std::chrono::steady_clock::now(); left.count() > 0) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(left).count());
    }
    return;
  }
  // Events the connection has already read would not wake the poll.
  if (XPending(display) > 0) return;
  pollfd fds[3] = {{ConnectionNumber(display), POLLIN, 0}};
  nfds_t count = 1;
  if (end_signals_) fds[count++] = {end_signals_->fd(), POLLIN, 0};
  if (frame && frame->wake >= 0) fds[count++] = {frame->wake, POLLIN, 0};
  auto until = map_again_at();
  if (frame && (!until || frame->at < *until)) until = frame->at;
  for (;;) {
    timespec timeout{};
    if (until) {
      const auto left = *until - std::chrono::steady_clock::now();
      if (left.count() <= 0) return;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    if (ppoll(fds, count, until ? &timeout : nullptr, nullptr) >= 0 || errno != EINTR) return;
    if (end_signals_ && end_signals_->received()) return;
  }
}

void GlfwEventLoop::take_end_signal() {
  if (!end_signals_ || end_signal_taken_) return;
  int signal = end_signals_->received();
  if (signal == 0) return;
  end_signal_taken_ = true;
  const char* name = sigabbrev_np(signal);
  log::info(log::target::app, "ending on SIG{}", name ? name : "?");
  queue(wev::EndForced{});
}

Result<void> GlfwEventLoop::run(App& app) {
  take_end_signal();
  app.resumed(*this);
  while (!exiting_) {
    // What the application wrote to standard output leaves once per turn, not once per line.
    if (std::fflush(stdout) != 0) std::clearerr(stdout);
    // A redraw asked for waits until the frame may begin (frames held to the display's refresh);
    // what comes meanwhile is handled as ever.
    std::optional<gfx::NextFrame> next;
    if (redraw_requested_) next = app.next_frame();
    const bool due = next && next->at <= std::chrono::steady_clock::now();
    if (queue_.empty() && !due) wait(next ? &*next : nullptr);
    glfwPollEvents();
    take_method_texts();
    map_again(false);
    take_end_signal();
    if (forget_keys_ && keyboard_) {
      std::vector<WindowEvent> events;
      keyboard_->focus_lost(events);
      for (auto& e : events) queue(std::move(e));
    }
    forget_keys_ = false;
    while (!queue_.empty()) {
      WindowEvent event = std::move(queue_.front());
      queue_.pop_front();
      app.window_event(*this, event);
    }
    if (redraw_requested_ && !exiting_ &&
        (due || app.next_frame().at <= std::chrono::steady_clock::now())) {
      redraw_requested_ = false;
      app.window_event(*this, wev::RedrawRequested{});
    }
    if (after_batch) after_batch();
  }
  queue_.clear();
  return {};
}

}  // namespace ostrafel::app
