// The minimal chooser as the application object's start screen: exit requests and window state.
#include "chooser/chooser.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/fakes.hpp"

namespace ostrafel::chooser {
namespace {

using namespace app;

// Escape or Exit leaves handle_event returning None and puts Exit into the next poll. The poll
// takes it, so a later poll gives None again. Escape still counts while unfocused, and other keys
// do nothing.
TEST(ChooserTest, EscapeAndExitAskForExitThroughThePoll) {
  const struct {
    const char* name;
    std::vector<AppEvent> events;
    std::vector<ScreenTransition> polls;  // a poll after each event
  } cases[] = {
      {"escape", {ev::KeyDown{LogicalKey::named(named_key::Escape)}}, {transition::Exit}},
      {"exit_event", {ev::Exit{}}, {transition::Exit}},
      {"escape_unfocused", {ev::Focus{false}, ev::KeyDown{LogicalKey::named(named_key::Escape)}},
       {transition::None, transition::Exit}},
      {"nothing_after_the_poll", {ev::Exit{}, ev::KeyDown{LogicalKey::named(named_key::Escape)}},
       {transition::Exit, transition::None}},
      {"other_keys_do_nothing", {ev::KeyDown{LogicalKey::character("q")}}, {transition::None}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChooserScreen chooser{Shared<TextSystem>()};
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // The request never comes back from handle_event; it shows only in poll_transition.
      ASSERT_EQ(chooser.handle_event(c.events[i]), transition::None);
      EXPECT_EQ(chooser.poll_transition(), c.polls[i]);
    }
  }
}

TEST(ChooserTest, KeepsTheWindowState) {
  ChooserScreen chooser{Shared<TextSystem>()};
  chooser.handle_event(ev::Resized{1040, 760});
  chooser.handle_event(ev::ScaleFactor{2.0});
  // Scale factors that are not positive and finite are ignored, so the 2.0 set before stays.
  for (double bad : {0.0, -1.0, std::nan(""), double{INFINITY}}) chooser.handle_event(ev::ScaleFactor{bad});
  chooser.handle_event(ev::CursorInside{false});
  EXPECT_EQ(chooser.window.inner_size, (PhysicalSize{1040, 760}));
  EXPECT_EQ(chooser.window.scale_factor, 2.0f);
  EXPECT_FALSE(chooser.window.cursor_inside);
  EXPECT_EQ(chooser.frame()->scale, 2.0f);

  chooser.input.set_key(LogicalKey::named(named_key::Enter), true);
  // focus_lost clears the pressed keys, so a key held as the focus leaves is not left down.
  chooser.focus_lost();
  EXPECT_TRUE(chooser.input.pressed_keys.empty());

  // A new window: its size and scale, and the next frame is never reported unchanged.
  EXPECT_TRUE(chooser.frame()->unchanged);
  auto window = std::make_shared<testing::FakeWindow>();
  window->size = {300, 200};
  chooser.attach_window(window);
  EXPECT_EQ(chooser.window.inner_size, (PhysicalSize{300, 200}));
  // attach_window takes the window's size and forces one changed frame; the next frame is
  // unchanged again.
  EXPECT_FALSE(chooser.frame()->unchanged);
  EXPECT_TRUE(chooser.frame()->unchanged);
}

}  // namespace
}  // namespace ostrafel::chooser
