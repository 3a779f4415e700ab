// Events reaching the Lua application: key names, the callbacks of keys, buttons, the wheel and
// characters, IsKeyDown and GetCursorPos, and the window and input records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kvx/api/input.hpp"
#include "support/kvx_harness.hpp"

namespace ostrafel::kvx {
namespace {

using screen::LogicalKey;
using screen::MouseButton;
using testing::KvxHarness;
namespace ev = screen::ev;
namespace nk = screen::named_key;

// Logs each callback as a tag and argument. OnKeyDown also prints its second argument, which is
// true only for the second click of a double click.
constexpr const char* kKeyLog =
    "local M = { OnInit = function() end, OnFrame = function() end }\n"
    "function M:OnKeyDown(k, d) ConPrintf('KD:%s:%s', k, tostring(d)) end\n"
    "function M:OnKeyUp(k) ConPrintf('KU:%s', k) end\n"
    "function M:OnChar(c) ConPrintf('CH:%s', c) end\n"
    "SetMainObject(M)\n";

// A fresh harness per case keeps held keys and click timing from carrying over. A failed start is
// recorded as a failure rather than stopping the test.
struct Started {
  KvxHarness h;
  explicit Started(const char* launch = kKeyLog) {
    h.write("Launch.lua", launch);
    if (!h.start()) ADD_FAILURE() << "the application did not start";
  }
};

TEST(KvxKeys, EventsReachTheCallbacksUnderTheirNames) {
  using Events = std::vector<screen::AppEvent>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Events events;
    const char* log;
  };
  // Enter is named RETURN, and '=' arrives as '+'. The wheel sends a down-up pair chosen by sign,
  // and nothing for 0 or NaN. Forward is MOUSE5. Keys without a name send nothing. Characters 0xE9
  // and 0x1F600 arrive as '?' while 0x01 passes unchanged. A repeated key down is still flagged
  // false.
  const Case cases[] = {
      {"enter",
       {ev::KeyDown{LogicalKey::named(nk::Enter)}, ev::KeyUp{LogicalKey::named(nk::Enter)}},
       "KD:RETURN:false\nKU:RETURN\n"},
      {"equals", {ev::KeyDown{LogicalKey::character("=")}}, "KD:+:false\n"},
      {"letter", {ev::KeyDown{LogicalKey::character("a")}, ev::Char{'a'}}, "KD:a:false\nCH:a\n"},
      {"space and F15",
       {ev::KeyDown{LogicalKey::named(nk::Space)}, ev::KeyDown{LogicalKey::named(nk::F15)}},
       "KD: :false\nKD:F15:false\n"},
      {"wheel up", {ev::Wheel{1.0f}}, "KD:WHEELUP:false\nKU:WHEELUP\n"},
      {"wheel down", {ev::Wheel{-0.5f}}, "KD:WHEELDOWN:false\nKU:WHEELDOWN\n"},
      {"wheel nothing", {ev::Wheel{0.0f}, ev::Wheel{nan}}, ""},
      {"buttons",
       {ev::MouseDown{MouseButton{MouseButton::Right, 0}},
        ev::MouseUp{MouseButton{MouseButton::Right, 0}},
        ev::MouseDown{MouseButton{MouseButton::Forward, 0}}},
       "KD:RIGHTBUTTON:false\nKU:RIGHTBUTTON\nKD:MOUSE5:false\n"},
      {"unnamed",
       {ev::MouseDown{MouseButton{MouseButton::Other, 7}},
        ev::KeyDown{LogicalKey::named(nk::CapsLock)}, ev::KeyDown{LogicalKey::named(nk::Super)},
        ev::KeyDown{LogicalKey::named(nk::F15 + 1)}, ev::KeyDown{LogicalKey::unidentified(99)},
        ev::KeyUp{LogicalKey::dead(U'^')}},
       ""},
      {"characters", {ev::Char{0xE9}, ev::Char{0x01}, ev::Char{0x1F600}}, "CH:?\nCH:\x01\nCH:?\n"},
      {"repeats",
       {ev::KeyDown{LogicalKey::character("x")}, ev::KeyDown{LogicalKey::character("x")}},
       "KD:x:false\nKD:x:false\n"},
  };
  for (const auto& c : cases) {
    Started s;
    // send is true when no callback raised.
    for (const auto& e : c.events) EXPECT_TRUE(s.h.send(e)) << c.what;
    EXPECT_EQ(s.h.take_output(), c.log) << c.what;
  }
}

TEST(KvxKeys, KeysWithoutNameNeedNoCallback) {
  // This object has no key callbacks. Unnamed keys must neither look one up nor raise, yet they
  // are still recorded as held.
  Started s("SetMainObject({ OnInit = function() end })\n");
  for (screen::AppEvent e : {screen::AppEvent(ev::MouseDown{MouseButton{MouseButton::Other, 1}}),
                             screen::AppEvent(ev::KeyDown{LogicalKey::named(nk::CapsLock)}),
                             screen::AppEvent(ev::KeyUp{LogicalKey::named(nk::Super)}),
                             screen::AppEvent(ev::KeyDown{LogicalKey::named(nk::F15 + 1)})})
    EXPECT_TRUE(s.h.send(e)) << screen::describe(e);
  EXPECT_TRUE(s.h.errors().empty());
  // They are held all the same.
  auto host = borrow<HostState>(s.h.L());
  EXPECT_TRUE(host->input.is_down(MouseButton{MouseButton::Other, 1}));
  EXPECT_TRUE(host->input.is_key_down(LogicalKey::named(nk::CapsLock)));
}

TEST(KvxKeys, DoubleClicksFollowTheClock) {
  Started s;
  MouseButton left{MouseButton::Left, 0};
  auto click = [&] {
    s.h.send(ev::MouseDown{left});
    s.h.send(ev::MouseUp{left});
  };
  click();
  // A second click 499 ms after the first is flagged true.
  s.h.clock.advance(std::chrono::milliseconds(499));
  click();
  EXPECT_EQ(s.h.take_output(),
            "KD:LEFTBUTTON:false\nKU:LEFTBUTTON\nKD:LEFTBUTTON:true\nKU:LEFTBUTTON\n");
  s.h.clock.advance(std::chrono::seconds(2));
  click();
  // After a 2 s pause the click is fresh. Exactly 500 ms later the next is not a double, so the
  // window ends before 500 ms.
  s.h.clock.advance(std::chrono::milliseconds(500));
  click();
  EXPECT_EQ(s.h.take_output(),
            "KD:LEFTBUTTON:false\nKU:LEFTBUTTON\nKD:LEFTBUTTON:false\nKU:LEFTBUTTON\n");
}

TEST(KvxKeys, ARaisingWheelDownSkipsItsUp) {
  Started s(
      "local M = { OnInit = function() end }\n"
      "function M:OnKeyDown(k) error('down ' .. k) end\n"
      "function M:OnKeyUp(k) ConPrintf('KU:%s', k) end\n"
      "SetMainObject(M)\n");
  // The wheel's down raises, so its up never runs. send returns the error and the harness keeps
  // one error.
  auto r = s.h.send(ev::Wheel{2.0f});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("down WHEELUP"), std::string::npos);
  EXPECT_EQ(s.h.take_output(), "");
  EXPECT_EQ(s.h.errors().size(), 1u);
}

TEST(KvxKeys, CallbacksSeeTheStateAfterTheUpdate) {
  Started s(
      "local M = { OnInit = function() end }\n"
      "function M:OnKeyDown(k) ConPrintf('down %s', tostring(IsKeyDown(k:lower()))) end\n"
      "function M:OnKeyUp(k) ConPrintf('up %s', tostring(IsKeyDown(k))) end\n"
      "SetMainObject(M)\n");
  s.h.send(ev::MouseDown{MouseButton{MouseButton::Left, 0}});
  s.h.send(ev::MouseUp{MouseButton{MouseButton::Left, 0}});
  s.h.send(ev::KeyDown{LogicalKey::named(nk::Escape)});
  s.h.send(ev::KeyUp{LogicalKey::named(nk::Escape)});
  // Callbacks see the state already updated: held during the down, even when queried by the
  // lower-case name, and released during the up.
  EXPECT_EQ(s.h.take_output(), "down true\nup false\ndown true\nup false\n");
}

TEST(KvxKeys, IsKeyDownByName) {
  struct Case {
    LogicalKey held;
    const char* call;
    const char* answer;
  };
  // Names fold case both ways, multi-byte UTF-8 included. Numbers convert to strings. '=' matches
  // as '=' or '+'. The space key answers only to ' '. Unknown names and the empty string give
  // false.
  const Case cases[] = {
      {LogicalKey::named(nk::Control), "IsKeyDown('CTRL')", "true"},
      {LogicalKey::named(nk::Control), "IsKeyDown('ctrl')", "true"},
      {LogicalKey::named(nk::Space), "IsKeyDown(' ')", "true"},
      {LogicalKey::named(nk::Space), "IsKeyDown('SPACE')", "false"},
      {LogicalKey::character("1"), "IsKeyDown('1')", "true"},
      {LogicalKey::character("1"), "IsKeyDown(1)", "true"},
      {LogicalKey::character("1"), "IsKeyDown('2')", "false"},
      {LogicalKey::named(nk::F15), "IsKeyDown('f15')", "true"},
      // The A key without Shift delivers "a": found as "a" and as "A".
      {LogicalKey::character("a"), "IsKeyDown('a')", "true"},
      {LogicalKey::character("a"), "IsKeyDown('A')", "true"},
      {LogicalKey::character("A"), "IsKeyDown('a')", "true"},
      // The "=" key, reported as "+": found as either.
      {LogicalKey::character("="), "IsKeyDown('+')", "true"},
      {LogicalKey::character("="), "IsKeyDown('=')", "true"},
      {LogicalKey::character("\xC3\xA9"), "IsKeyDown('\xC3\x89')", "true"},
      {LogicalKey::character("\xC3\xA9"), "IsKeyDown('\xC3\xA9')", "true"},
      {LogicalKey::character("a"), "IsKeyDown('b')", "false"},
      {LogicalKey::named(nk::Enter), "IsKeyDown('WHEELUP')", "false"},
      {LogicalKey::named(nk::Enter), "IsKeyDown('')", "false"},
      {LogicalKey::named(nk::Enter), "IsKeyDown('return')", "true"},
  };
  for (const auto& c : cases) {
    Started s;
    s.h.send(ev::KeyDown{c.held});
    EXPECT_EQ(s.h.run(std::string("return ") + c.call), std::string("ok: ") + c.answer) << c.call;
  }
  Started s;
  // A table cannot convert to a name, so the call fails with a bad-argument error for position 1.
  std::string e = s.h.run("return IsKeyDown({})");
  EXPECT_TRUE(e.starts_with(
      "err: bad argument #1: error converting Lua table to String (expected string or number)\n"))
      << e;
  // Held buttons by name; WHEELUP never.
  s.h.send(ev::MouseDown{MouseButton{MouseButton::Middle, 0}});
  // The wheel leaves nothing held, so WHEELUP is false even right after a wheel event.
  s.h.send(ev::Wheel{1.0f});
  EXPECT_EQ(
      s.h.run("return IsKeyDown('middlebutton'), IsKeyDown('LEFTBUTTON'), IsKeyDown('WHEELUP')"),
      "ok: true false false");
  // Focus loss releases everything.
  s.h.screen->focus_lost();
  // The middle button pressed above stays held until focus is lost.
  EXPECT_EQ(s.h.run("return IsKeyDown('MIDDLEBUTTON')"), "ok: false");
}

TEST(KvxKeys, GetCursorPosInLogicalUnits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    const char* answer;
  };
  // The position is divided by the 1.5 scale and cut. 300 and 301 both give 200, and 1.5 gives 1.
  // A negative or NaN coordinate clamps to 0, and 1e10 / 1.5 saturates at 4294967295. Extra
  // arguments are ignored.
  const Case cases[] = {
      {300, 150, "ok: 200 100"},
      {301, 150, "ok: 200 100"},
      {-30, nan, "ok: 0 0"},
      {1e10f, 1.5f, "ok: 4294967295 1"},
  };
  for (const auto& c : cases) {
    Started s;
    borrow_mut<HostState>(s.h.L())->window.dpi_override = 1.5f;
    s.h.send(ev::CursorMoved{c.x, c.y});
    EXPECT_EQ(s.h.run("return GetCursorPos(1, 2, 3)"), c.answer) << c.x;
  }
}

TEST(KvxKeys, WindowEventsUpdateTheRecords) {
  Started s;
  const double inf = std::numeric_limits<double>::infinity();
  // NaN, the infinities, zero, a negative value and 1e300, which overflows a float, are each
  // accepted without error, and the recorded factor stays 1.0.
  for (double bad : {std::nan(""), inf, -inf, 0.0, -1.0, 1e300})
    EXPECT_TRUE(s.h.send(ev::ScaleFactor{bad}));
  EXPECT_EQ(borrow<HostState>(s.h.L())->window.scale_factor, 1.0f);
  s.h.send(ev::ScaleFactor{2.0});
  s.h.send(ev::Resized{640, 480});
  s.h.send(ev::Focus{false});
  s.h.send(ev::CursorInside{false});
  s.h.send(ev::Modifiers{screen::modifier::Shift});
  s.h.send(ev::CursorMoved{10, 20});
  auto host = borrow<HostState>(s.h.L());
  EXPECT_EQ(host->window.scale_factor, 2.0f);
  EXPECT_EQ(host->window.inner_size, (screen::PhysicalSize{640, 480}));
  EXPECT_FALSE(host->window.focused);
  EXPECT_FALSE(host->window.cursor_inside);
  EXPECT_EQ(host->input.modifiers, screen::modifier::Shift);
  // The cursor is stored in logical units: 10 and 20 at scale 2.0 become 5 and 10.
  EXPECT_EQ(host->input.cursor.x, 5.0f);
  EXPECT_EQ(host->input.cursor.y, 10.0f);
}

TEST(KvxKeys, KeyNamesOfTheTable) {
  // named_key_name gives nullopt for keys outside the 37-entry table, such as AltGraph or a dead
  // key. MOUSE4 is the Back button.
  EXPECT_EQ(api::KEY_NAMES.size(), 37u);
  EXPECT_EQ(api::named_key_name(LogicalKey::named(nk::Backspace)), "BACK");
  EXPECT_EQ(api::named_key_name(LogicalKey::named(nk::ScrollLock)), "SCROLL");
  EXPECT_EQ(api::named_key_name(LogicalKey::named(nk::PrintScreen)), "PRINTSCREEN");
  EXPECT_EQ(api::named_key_name(LogicalKey::named(nk::AltGraph)), std::nullopt);
  EXPECT_EQ(api::named_key_name(LogicalKey::dead(std::nullopt)), std::nullopt);
  EXPECT_EQ(api::key_name(api::InputKey{MouseButton{MouseButton::Back, 0}}), "MOUSE4");
  // Upper-casing works on UTF-8 and can lengthen the text. Here one two-byte character becomes two
  // letters.
  EXPECT_EQ(api::upper_case("stra\xC3\x9F"
                            "e"),
            "STRASSE");
}

}  // namespace
}  // namespace ostrafel::kvx
