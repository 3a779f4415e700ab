// Fakes of the screen seam: a window and its clipboard, and a screen, recording what they are
// asked.
#pragma once
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "screen/screen.hpp"

namespace ostrafel::screen::testing {

// Holds the last text written; get_text answers nullopt until set_text is first called, so a test
// can tell an unwritten clipboard from one holding an empty string.
class FakeClipboard : public clipboard::Clipboard {
 public:
  std::optional<std::string> get_text() override { return text; }
  void set_text(std::string_view t) override { text = std::string(t); }
  std::optional<std::string> text;
};

// Each call a screen makes is appended to a vector or counted, so tests can check both the order
// and the number of calls; size and scale are what inner_size and scale_factor report, set by the
// test before the window is attached.
class FakeWindow : public Window {
 public:
  void set_title(const std::string& t) override { titles.push_back(t); }
  PhysicalSize inner_size() const override { return size; }
  double scale_factor() const override { return scale; }
  void set_foreground() override { ++foreground_calls; }
  void request_redraw() override { ++redraw_requests; }
  void set_cursor_visible(bool visible) override { cursor_visibility.push_back(visible); }
  void set_cursor_pos(double x, double y) override { cursor_moves.emplace_back(x, y); }
  // Every call makes a fresh clipboard sharing no text with earlier ones; clipboards_made lets a
  // test see how many were asked for.
  std::shared_ptr<clipboard::Clipboard> make_clipboard() override {
    ++clipboards_made;
    return std::make_shared<FakeClipboard>();
  }

  std::vector<std::string> titles;
  PhysicalSize size{800, 600};
  double scale = 1.0;
  int foreground_calls = 0;
  int redraw_requests = 0;
  int clipboards_made = 0;
  std::vector<bool> cursor_visibility;
  std::vector<std::pair<double, double>> cursor_moves;
};

// Everything a screen is asked, in order, as text: "event:Focus(true)", "poll", "frame",
// "attach", "focus_lost", "close?".
class FakeScreen : public Screen {
 public:
  // The journal is not owned and may be null, in which case nothing is noted but the public fields
  // still record; when given, it must outlive the screen because the destructor writes to it.
  FakeScreen(std::string name, std::vector<std::string>* journal, ScreenKind k = ScreenKind::Other)
      : name_(std::move(name)), journal_(journal), kind_(k) {}
  // Writes "<name> dropped", so a test can see in the journal at which point a screen was
  // discarded.
  ~FakeScreen() override { note("dropped"); }

  ScreenKind kind() const override { return kind_; }
  // Answers are taken front first, one per event; once the queue is empty every further event
  // answers transition::None.
  Result<ScreenTransition> handle_event(const AppEvent& e) override {
    note("event:" + describe(e));
    events.push_back(e);
    if (event_answers.empty()) return transition::None;
    auto a = event_answers.front();
    event_answers.pop_front();
    return a;
  }
  // Unlike the queued answers, frame_answer is returned on every call and never consumed; by
  // default it is a successful empty ScreenFrame.
  Result<ScreenFrame> frame() override {
    note("frame");
    return frame_answer;
  }
  void attach_window(WindowHandle w) override {
    note("attach");
    attached = std::move(w);
  }
  void focus_lost() override { note("focus_lost"); }
  // Uses its own queue, separate from event_answers, so event and poll answers can be scripted
  // independently.
  Result<ScreenTransition> poll_transition() override {
    note("poll");
    if (poll_answers.empty()) return transition::None;
    auto a = poll_answers.front();
    poll_answers.pop_front();
    return a;
  }
  bool allows_close() override {
    note("close?");
    return close_allowed;
  }

  std::vector<AppEvent> events;
  std::deque<Result<ScreenTransition>> event_answers;
  std::deque<Result<ScreenTransition>> poll_answers;
  Result<ScreenFrame> frame_answer = ScreenFrame{};
  WindowHandle attached;
  bool close_allowed = true;

 private:
  // Entries are the name, a space and the call, e.g. a screen named "a" asked to poll writes "a
  // poll", which keeps several screens apart in one journal.
  void note(const std::string& what) {
    if (journal_) journal_->push_back(name_ + " " + what);
  }
  std::string name_;
  std::vector<std::string>* journal_;
  ScreenKind kind_;
};

}  // namespace ostrafel::screen::testing
