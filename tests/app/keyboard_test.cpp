#include "app/keyboard.hpp"

#include <gtest/gtest.h>

#include "app/fakes.hpp"
#include "app/input_method_text.hpp"

namespace ostrafel::app {
namespace {

using screen::testing::FakeScreen;
using testing::FakeLoop;

// X11 keycodes (evdev + 8) of the keys used below.
constexpr std::uint32_t kA = 38, kQ = 24, kE = 26, kShift = 50, kControl = 37, kEnter = 36,
                        kTab = 23, kDelete = 119, kF13 = 191, kKp1 = 87, kNumLock = 77,
                        kRightAlt = 108, kAcuteDe = 21, kLeftAlt = 64;

struct Step {
  std::uint32_t keycode;
  KeyAction action;
};
Step down(std::uint32_t k) { return {k, KeyAction::Press}; }
Step up(std::uint32_t k) { return {k, KeyAction::Release}; }
Step repeat(std::uint32_t k) { return {k, KeyAction::Repeat}; }

struct KeyCase {
  const char* name;
  const char* layout;
  std::vector<Step> steps;
  std::vector<std::string> events;  // what the screen receives, as describe() writes them
};

// The translator feeds a real application object, so the table reads as the events a screen gets.
std::vector<std::string> run(const char* layout, const std::vector<Step>& steps) {
  auto translator = KeyTranslator::create({"evdev", "pc105", layout, "", ""}, "en_US.UTF-8");
  EXPECT_TRUE(translator) << translator.error().message();
  if (!translator) return {};
  std::vector<std::string> journal;
  AppServices services;
  App app(std::make_unique<FakeScreen>("s", &journal), std::nullopt, std::nullopt, {}, {},
          services);
  FakeLoop loop;
  for (const auto& s : steps) {
    std::vector<WindowEvent> out;
    (*translator)->key(s.keycode, s.action, out);
    for (const auto& e : out) app.window_event(loop, e);
  }
  std::vector<std::string> events;
  for (auto& j : journal) {
    if (j.starts_with("s event:")) events.push_back(j.substr(8));
  }
  return events;
}

TEST(KeyboardTest, KeySequencesBecomeAppEvents) {
  const KeyCase cases[] = {
      {"letter",
       "us",
       {down(kA), up(kA)},
       {"KeyDown(Character \"a\")", "Char(U+0061)", "KeyUp(Character \"a\")"}},
      {"shift_letter",
       "us",
       {down(kShift), down(kA), up(kA), up(kShift)},
       {"KeyDown(Named 8)", "Modifiers(0x4)", "KeyDown(Character \"A\")", "Char(U+0041)",
        "KeyUp(Character \"A\")", "KeyUp(Named 8)", "Modifiers(0x0)"}},
      {"control_letter",
       "us",
       {down(kControl), down(kA)},
       {"KeyDown(Named 3)", "Modifiers(0x20)", "KeyDown(Character \"a\")", "Char(U+0001)"}},
      {"enter", "us", {down(kEnter)}, {"KeyDown(Named 14)", "Char(U+000D)"}},
      {"shift_tab",
       "us",
       {down(kShift), down(kTab)},
       {"KeyDown(Named 8)", "Modifiers(0x4)", "KeyDown(Named 15)", "Char(U+0009)"}},
      {"delete_types_nothing",
       "us",
       {down(kDelete), up(kDelete)},
       {"KeyDown(Named 30)", "KeyUp(Named 30)"}},
      {"f13", "us", {down(kF13)}, {"KeyDown(Named 283)"}},
      {"keypad_without_numlock", "us", {down(kKp1)}, {"KeyDown(Named 21)"}},
      {"keypad_with_numlock",
       "us",
       {down(kNumLock), up(kNumLock), down(kKp1)},
       {"KeyDown(Named 6)", "KeyUp(Named 6)", "KeyDown(Character \"1\")", "Char(U+0031)"}},
      {"left_alt_is_alt", "us", {down(kLeftAlt)}, {"KeyDown(Named 0)", "Modifiers(0x100)"}},
      {"altgr_q_on_de",
       "de",
       {down(kRightAlt), down(kQ), up(kQ), up(kRightAlt)},
       {"KeyDown(Named 1)", "KeyDown(Character \"@\")", "Char(U+0040)", "KeyUp(Character \"@\")",
        "KeyUp(Named 1)"}},
      {"dead_acute_then_e",
       "de",
       {down(kAcuteDe), up(kAcuteDe), down(kE), up(kE)},
       {"KeyDown(Dead U+00B4)", "KeyUp(Dead U+00B4)", "KeyDown(Character \"e\")", "Char(U+00E9)",
        "KeyUp(Character \"e\")"}},
      {"repeats_type_each_time",
       "us",
       {down(kA), repeat(kA), repeat(kA), up(kA)},
       {"KeyDown(Character \"a\")", "Char(U+0061)", "KeyDown(Character \"a\")", "Char(U+0061)",
        "KeyDown(Character \"a\")", "Char(U+0061)", "KeyUp(Character \"a\")"}},
      // Shift goes up first; the letter's release still names the key its press named.
      {"shift_released_before_letter",
       "us",
       {down(kShift), down(kA), up(kShift), up(kA)},
       {"KeyDown(Named 8)", "Modifiers(0x4)", "KeyDown(Character \"A\")", "Char(U+0041)",
        "KeyUp(Named 8)", "Modifiers(0x0)", "KeyUp(Character \"A\")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.layout, c.steps), c.events);
  }
}

TEST(KeyboardTest, FocusLossForgetsHeldKeysAndModifiers) {
  auto t = KeyTranslator::create({"evdev", "pc105", "us", "", ""}, "en_US.UTF-8");
  ASSERT_TRUE(t);
  std::vector<WindowEvent> out;
  (*t)->key(kShift, KeyAction::Press, out);
  EXPECT_EQ((*t)->modifiers(), screen::modifier::Shift);
  out.clear();
  (*t)->focus_lost(out);
  EXPECT_EQ((*t)->modifiers(), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<wev::ModifiersChanged>(out[0]).bits, 0u);
  out.clear();
  // After the focus comes back, the letter is a plain one.
  (*t)->key(kA, KeyAction::Press, out);
  EXPECT_EQ(std::get<wev::KeyboardInput>(out[0]).text, "a");
}

TEST(KeyboardTest, LockSyncFollowsTheWindowSystem) {
  auto t = KeyTranslator::create({"evdev", "pc105", "us", "", ""}, "en_US.UTF-8");
  ASSERT_TRUE(t);
  std::vector<WindowEvent> out;
  (*t)->sync_locks(false, true);
  (*t)->key(kKp1, KeyAction::Press, out);
  EXPECT_EQ(std::get<wev::KeyboardInput>(out[0]).key, screen::LogicalKey::character("1"));
  out.clear();
  (*t)->sync_locks(true, false);
  (*t)->key(kA, KeyAction::Press, out);
  EXPECT_EQ(std::get<wev::KeyboardInput>(out[0]).text, "A");
}

TEST(KeyboardTest, UnknownLayoutIsAnError) {
  auto t = KeyTranslator::create({"evdev", "pc105", "no-such-layout", "", ""}, "C");
  EXPECT_FALSE(t);
}

// With an input method open, each press's own text goes out once: at once when the method passes
// the press, when its copy comes back after the method took it, never when the method consumed
// it; what the method commits (a press of keycode 0) goes out as it is. A method that answers
// later has many presses at a time, of one key too (within a millisecond even, which the window
// library then reports as one press), and hands them back in its own order: each copy gives its
// own press's text. The window library reports a copy as a look-up alone. A method that ends
// hands out the text of each press it still had (a key without text has none), in order, and
// holds nothing after; presses it passed over (held before one it answered, or before text it
// committed) or answered at once without a copy it consumed, and they give none.
TEST(InputMethodTextTest, EachPressTypesOnce) {
  struct Call {
    enum { Filter, Press, LookUp, End } what;
    std::uint32_t keycode;
    std::uint64_t time;
    bool taken = false;
    std::string text;       // the press's own text, or the looked-up text
    bool answered = false;  // the method answered before the filter returned
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> typed;  // what the press keeps, then what look-ups hand out
    std::size_t held = 0;            // presses the method still has at the end
  };
  const Case cases[] = {
      {"passed_at_once",
       {{Call::Filter, kA, 10, false},
        {Call::Press, kA, 10, false, "a"},
        {Call::LookUp, kA, 10, false, "a"}},
       {"a"}},
      {"taken_and_returned",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "a"},
        {Call::Filter, kA, 10, false},
        {Call::LookUp, kA, 10, false, "a"}},
       {"", "a"}},
      {"consumed_then_committed",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "n"},
        {Call::Filter, kQ, 11, true},
        {Call::Press, kQ, 11, false, " "},
        {Call::LookUp, 0, 12, false, "\xE4\xBD\xA0"}},
       {"", "", "\xE4\xBD\xA0"},
       2},
      {"a_later_press_is_no_copy",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "a"},
        {Call::LookUp, kA, 11, false, "a"}},
       {""},
       1},
      {"presses_of_one_key_wait_together",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "a"},
        {Call::Filter, kA, 12, true},
        {Call::Press, kA, 12, false, "A"},
        {Call::Filter, kE, 14, true},
        {Call::Press, kE, 14, false, "e"},
        {Call::Filter, kA, 16, true},
        {Call::Press, kA, 16, false, "\xC3\xA1"},
        {Call::Filter, kA, 10, false},
        {Call::LookUp, kA, 10, false, "a"},
        {Call::Filter, kA, 12, false},
        {Call::LookUp, kA, 12, false, "a"},
        {Call::Filter, kE, 14, false},
        {Call::LookUp, kE, 14, false, "e"},
        {Call::Filter, kA, 16, false},
        {Call::LookUp, kA, 16, false, "a"}},
       {"", "", "", "", "a", "A", "e", "\xC3\xA1"}},
      {"handed_back_in_another_order",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "a"},
        {Call::Filter, kA, 12, true},
        {Call::Press, kA, 12, false, "A"},
        {Call::Filter, kA, 12, false},
        {Call::LookUp, kA, 12, false, "A"},
        {Call::Filter, kA, 10, false},
        {Call::LookUp, kA, 10, false, "a"}},
       {"", "", "A", "a"}},
      {"presses_within_a_millisecond",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "a"},
        {Call::Filter, kA, 10, true},
        {Call::Filter, kA, 10, false},
        {Call::LookUp, kA, 10, false, "a"},
        {Call::Filter, kA, 10, false},
        {Call::LookUp, kA, 10, false, "a"}},
       {"", "a", "a"}},
      {"consumed_among_handed_back",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "1"},
        {Call::Filter, kE, 11, true},
        {Call::Press, kE, 11, false, "e"},
        {Call::Filter, kA, 12, true},
        {Call::Press, kA, 12, false, "2"},
        {Call::LookUp, 0, 13, false, "\xE4\xBD\xA0"},
        {Call::Filter, kA, 12, false},
        {Call::LookUp, kA, 12, false, "a"},
        {Call::Filter, kE, 11, false},
        {Call::LookUp, kE, 11, false, "e"}},
       {"", "", "", "\xE4\xBD\xA0", "2", "e"},
       1},
      {"copies_without_text",
       {{Call::Filter, kShift, 10, true},
        {Call::Press, kShift, 10, false, ""},
        {Call::Filter, kE, 11, true},
        {Call::Press, kE, 11, false, ""},  // the translator composes
        {Call::Filter, kShift, 10, false},
        {Call::LookUp, kShift, 10, false, ""},
        {Call::Filter, kE, 11, false},
        {Call::LookUp, kE, 11, false, "e"}},
       {"", "", "", ""}},
      {"ended_with_presses_held",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "a"},
        {Call::Filter, kE, 11, true},
        {Call::Press, kE, 11, false, "e"},
        {Call::Filter, kA, 10, false},
        {Call::LookUp, kA, 10, false, "a"},
        {Call::Filter, kQ, 12, true},
        {Call::Press, kQ, 12, false, "q"},
        {Call::Filter, kShift, 13, true},
        {Call::Press, kShift, 13, false, ""},
        {Call::End, 0, 0},
        {Call::Filter, kA, 14, false},
        {Call::Press, kA, 14, false, "a"}},
       {"", "", "a", "", "", "e", "q", "", "a"}},
      {"ended_after_consumed_presses",
       {{Call::Filter, kA, 10, true},
        {Call::Press, kA, 10, false, "n"},
        {Call::Filter, kQ, 11, true},
        {Call::Press, kQ, 11, false, " "},
        {Call::LookUp, 0, 12, false, "\xE4\xBD\xA0"},
        {Call::Filter, kE, 13, true},
        {Call::Press, kE, 13, false, "1"},
        {Call::Filter, kA, 14, true},
        {Call::Press, kA, 14, false, "2"},
        {Call::Filter, kShift, 15, true},
        {Call::Press, kShift, 15, false, ""},
        {Call::Filter, kA, 14, false},
        {Call::LookUp, kA, 14, false, "a"},
        {Call::Filter, kE, 16, true},
        {Call::Press, kE, 16, false, "e"},
        {Call::End, 0, 0}},
       {"", "", "\xE4\xBD\xA0", "", "", "", "2", "", "", "e"}},
      {"ended_after_presses_answered_at_once",
       {{Call::Filter, kA, 10, true, "", true},
        {Call::Press, kA, 10, false, "a"},
        {Call::Filter, kA, 10, false},
        {Call::LookUp, kA, 10, false, "a"},
        {Call::Filter, kQ, 11, true, "", true},
        {Call::Press, kQ, 11, false, " "},
        {Call::Filter, kE, 12, true, "", true},
        {Call::Press, kE, 12, false, "e"},
        {Call::End, 0, 0}},
       {"", "a", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputMethodText im;
    std::vector<std::string> typed;
    for (const Call& call : c.calls) {
      if (call.what == Call::Filter) {
        im.filtered(call.keycode, call.time, call.taken, call.answered);
      } else if (call.what == Call::Press) {
        std::string text = call.text;
        im.press(call.keycode, text);
        typed.push_back(text);
      } else if (call.what == Call::End) {
        for (std::string& text : im.ended()) typed.push_back(std::move(text));
      } else if (auto out = im.looked_up(call.keycode, call.time, call.text)) {
        typed.push_back(*out);
      }
    }
    EXPECT_EQ(typed, c.typed);
    EXPECT_EQ(im.held(), c.held);
  }
}

// A release the method took comes back later, maybe after the key (a modifier) is down again:
// that copy is known by its time, no later than the key's last release the method took, also
// across the wrap of X times. Releases the method leaves alone, and later ones, are no copies.
TEST(InputMethodTextTest, ReleasesHandedBackAreKnown) {
  struct Release {
    std::uint32_t keycode;
    std::uint64_t time;
    bool taken;
    bool copy;  // what `released` answers
  };
  struct Case {
    const char* name;
    std::vector<Release> releases;
  };
  const std::uint64_t late = 0xFFFFFFF0;
  const Case cases[] = {
      {"left_alone", {{kShift, 10, false, false}, {kShift, 20, false, false}}},
      {"handed_back_after_a_later_one",
       {{kShift, 10, true, false},
        {kShift, 30, true, false},
        {kA, 31, true, false},
        {kShift, 10, false, true},
        {kA, 31, false, true},
        {kShift, 30, false, true},
        {kShift, 40, false, false}}},
      {"across_the_wrap",
       {{kShift, late, true, false},
        {kShift, late, false, true},
        {kShift, 0x10, false, false},
        {kShift, 0x20, true, false},
        {kShift, late, false, true}}},
      {"no_x_keycode", {{300, 10, true, false}, {300, 10, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputMethodText im;
    for (const Release& r : c.releases) {
      SCOPED_TRACE(r.time);
      EXPECT_EQ(im.released(r.keycode, r.time, r.taken), r.copy);
    }
  }
}

// Presses the method consumed are never claimed: the oldest give way, and a copy whose press is
// held no more types its own looked-up text.
TEST(InputMethodTextTest, HeldPressesAreBounded) {
  InputMethodText im;
  const std::size_t most = InputMethodText::kMostHeld;
  for (std::uint64_t time = 1; time <= most + 10; ++time) {
    im.filtered(kA, time, true);
    std::string text = "x";
    im.press(kA, text);
  }
  EXPECT_EQ(im.held(), most);
  im.filtered(kA, 1, false);
  EXPECT_EQ(im.looked_up(kA, 1, "a"), "a");
  im.filtered(kA, 11, false);
  EXPECT_EQ(im.looked_up(kA, 11, "a"), "x");
  EXPECT_EQ(im.held(), most - 1);
}

}  // namespace
}  // namespace ostrafel::app
