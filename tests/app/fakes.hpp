// A fake screen recording what the application object asks of it; the window, clipboard and loop
// fakes are shared with the other tests (support/app_fakes.hpp).
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/app_fakes.hpp"

namespace ostrafel::app::testing {

// Everything a screen is asked, in order, as text: "event:Focus(true)", "poll", "frame",
// "attach", "focus_lost", "close?".
class FakeScreen : public Screen {
 public:
  FakeScreen(std::string name, std::vector<std::string>* journal, ScreenKind k = ScreenKind::Other)
      : name_(std::move(name)), journal_(journal), kind_(k) {}
  ~FakeScreen() override { note("dropped"); }

  ScreenKind kind() const override { return kind_; }
  Result<ScreenTransition> handle_event(const AppEvent& e) override {
    note("event:" + describe(e));
    events.push_back(e);
    if (event_answers.empty()) return transition::None;
    auto a = event_answers.front();
    event_answers.pop_front();
    return a;
  }
  Result<ScreenFrame> frame() override {
    note("frame");
    return frame_answer;
  }
  void attach_window(WindowHandle w) override {
    note("attach");
    attached = std::move(w);
  }
  void focus_lost() override { note("focus_lost"); }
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
  void note(const std::string& what) {
    if (journal_) journal_->push_back(name_ + " " + what);
  }
  std::string name_;
  std::vector<std::string>* journal_;
  ScreenKind kind_;
};

}  // namespace ostrafel::app::testing
