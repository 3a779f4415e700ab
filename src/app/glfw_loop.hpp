// The event loop over GLFW (X11). Library callbacks only queue platform-neutral window events;
// the loop hands them to the application object afterwards, so nothing re-enters it from inside
// the library. Redraw requests set one flag and coalesce into one redraw; there is no timer, but a
// redraw waits until the renderer may begin a frame (frames held to the display's refresh).
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "app/keyboard.hpp"
#include "platform/platform.hpp"

union _XEvent;
struct GLFWwindow;

namespace ostrafel::app {

class GlfwEventLoop final : public EventLoop {
 public:
  // Opens the window system. One loop per process at a time.
  static Result<std::unique_ptr<GlfwEventLoop>> create();
  ~GlfwEventLoop() override;
  GlfwEventLoop(const GlfwEventLoop&) = delete;
  GlfwEventLoop& operator=(const GlfwEventLoop&) = delete;

  // Resumes the application (window and GPU), then runs until it asks for exit. Every window
  // must be gone before the loop is destroyed.
  Result<void> run(App& app);

  Result<screen::WindowHandle> create_window(const WindowAttributes& attributes) override;
  void exit() override { exiting_ = true; }
  bool exiting() const override { return exiting_; }

  // Called from the loop after each batch of events; tests use it to drive and watch the loop.
  std::function<void()> after_batch;
  // A signal seen there ends the program through its ordinary end (EndForced); the loop also
  // wakes for it.
  void watch_end_signals(const platform::EndSignals* signals) { end_signals_ = signals; }

  // Library-side entry points; public only for the callbacks. What the input method handed out
  // meanwhile goes first.
  void queue(WindowEvent event);
  void ask_redraw() { redraw_requested_ = true; }
  void forget_keys_after_batch() { forget_keys_ = true; }
  // The loop's windows by X id, while they exist; a window destroyed by another client ends the
  // program (EndForced), and the errors its later requests meet are expected.
  void add_window(unsigned long xid) { windows_.push_back({xid, false}); }
  void remove_window(unsigned long xid);
  void window_gone(unsigned long xid);
  bool is_gone_window(unsigned long xid) const;
  // Each X event the window library takes, before it handles it: what it drops (the
  // destruction of our windows) is ours.
  void observe_x_event(const ::_XEvent& event);
  KeyTranslator* keyboard() { return keyboard_.get(); }

 private:
  GlfwEventLoop() = default;
  // Until the window system or an end signal has something for the loop, or the next frame may
  // begin.
  void wait(const gfx::NextFrame* frame) const;
  void take_end_signal();
  // The texts the input method handed out, queued in their turn.
  void take_method_texts();
  void follow_keymap_changes();
  // Maps the window without waiting on the window manager.
  void show(GLFWwindow* w);
  // Asks again for the map of each window shown and not yet mapped, when a window manager takes
  // over the screen (`now`) or its time to ask again has come.
  void map_again(bool now);
  // When the next ask for a map is due, if one is awaited.
  std::optional<std::chrono::steady_clock::time_point> map_again_at() const;

  std::deque<WindowEvent> queue_;
  bool redraw_requested_ = false;
  bool exiting_ = false;
  bool forget_keys_ = false;
  const platform::EndSignals* end_signals_ = nullptr;
  bool end_signal_taken_ = false;
  struct XWindow {
    unsigned long xid;
    bool gone;
    // Shown, and to be given the focus once it is visible.
    GLFWwindow* focus_when_visible = nullptr;
    // Shown and not yet mapped, nor taken by a window manager (reparented): its map is asked for
    // again at `map_again_at`, then after `map_patience` (doubled at each ask, up to 8 s).
    bool map_awaited = false;
    std::chrono::steady_clock::time_point map_again_at{};
    std::chrono::steady_clock::duration map_patience{};
  };
  std::vector<XWindow> windows_;
  int xkb_event_base_ = -1;
  float desktop_scale_ = 1.0f;  // the window's scale, once made usable
  std::unique_ptr<KeyTranslator> keyboard_;
};

// The layout the X server uses (its _XKB_RULES_NAMES); none when it names none.
std::optional<KeyboardLayout> x11_keyboard_layout();

}  // namespace ostrafel::app
