// The chooser over a real text system and no window: layout, hit testing, event scripts, colours
// and what its frames report.
#include "chooser/chooser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "fonts/text_system.hpp"
#include "resources/resources.hpp"

namespace ostrafel::chooser {
namespace {

using screen::AppEvent;
using screen::MouseButton;
namespace ev = screen::ev;
namespace named_key = screen::named_key;

// Loads the bundled Liberation Sans faces at weights 400 and 700 and maps the generic sans-serif
// family to them, so the chooser's text uses these faces.
Shared<fonts::TextSystem> sans_text_system() {
  fonts::EmbeddedFonts fonts{
      {"liberation-sans", resources::font_liberation_sans(), "Liberation Sans", 400.0f,
       fonts::FontStyle::Normal},
      {"liberation-sans-bold", resources::font_liberation_sans_bold(), "Liberation Sans", 700.0f,
       fonts::FontStyle::Normal},
  };
  return Shared<fonts::TextSystem>::make(
      fonts, fonts::GenericFamilies{{fonts::GenericFamily::SansSerif, {"Liberation Sans"}}});
}

// Built on first call and shared by every test; each chooser takes the same system.
const Shared<fonts::TextSystem>& text() {
  static const Shared<fonts::TextSystem> system = sans_text_system();
  return system;
}

// Does nothing but report a fixed size and scale, which is enough for attach_window to start a new
// window.
class FakeWindow : public screen::Window {
 public:
  void set_title(const std::string&) override {}
  screen::PhysicalSize inner_size() const override { return size; }
  double scale_factor() const override { return scale; }
  void set_foreground() override {}
  void request_redraw() override {}
  std::shared_ptr<clipboard::Clipboard> make_clipboard() override { return nullptr; }
  screen::PhysicalSize size{520, 380};
  double scale = 1.0;
};

// A chooser sized by events, as the application object would size it.
ChooserScreen sized(std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  // Both events must be answered with a value; the scale factor goes in before the resize.
  ChooserScreen c(text());
  EXPECT_TRUE(c.handle_event(ev::ScaleFactor{scale}));
  EXPECT_TRUE(c.handle_event(ev::Resized{w, h}));
  return c;
}

AppEvent key_down(std::uint16_t code) { return ev::KeyDown{screen::LogicalKey::named(code)}; }
AppEvent key_up(std::uint16_t code) { return ev::KeyUp{screen::LogicalKey::named(code)}; }
AppEvent left_down() { return ev::MouseDown{MouseButton{MouseButton::Left, 0}}; }
AppEvent left_up() { return ev::MouseUp{MouseButton{MouseButton::Left, 0}}; }
AppEvent move(float x, float y) { return ev::CursorMoved{x, y}; }

// Centres of the boxes in a 520 x 380 window at scale 1.
constexpr float kBox0Y = 160, kBox1Y = 248, kBoxX = 260;

// v is the layout's scale and top the block's top edge. x0..y1 are box 0's edges, and
// box1_y0/box1_y1 are box 1's vertical edges.
struct LayoutCase {
  std::uint32_t w, h;
  double scale;
  float v, top, x0, x1, y0, y1, box1_y0, box1_y1;
};

TEST(ChooserLayoutTest, ScalesAndCentresTheBlock) {
  // The rows fit v = min(1, w/520, h/380) and a centred 520 × 380 block scaled by v. At 260 × 380,
  // v = 0.5 and top = 28 × 0.5 + (380 − 190) / 2 = 109. At 1040 × 760, v = 1, and box 0 shifts by
  // 260 and 190 to x0 = 300, y0 = 314.
  const LayoutCase cases[] = {
      {520, 380, 1.0, 1.0f, 28, 40, 480, 124, 196, 212, 284},
      // The factor never exceeds 1: a large window only centres the block.
      {1040, 760, 1.0, 1.0f, 218, 300, 740, 314, 386, 402, 474},
      {260, 380, 1.0, 0.5f, 109, 20, 240, 157, 193, 201, 237},
      // Physical pixels at scale 2 are the 520 x 380 logical window.
      {1040, 760, 2.0, 1.0f, 28, 40, 480, 124, 196, 212, 284},
      // The height limits: v = 190 / 380.
      {520, 190, 1.0, 0.5f, 14, 150, 370, 62, 98, 106, 142},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " @" << c.scale);
    auto chooser = sized(c.w, c.h, c.scale);
    auto l = chooser.layout();
    EXPECT_FLOAT_EQ(l.v, c.v);
    EXPECT_FLOAT_EQ(l.top, c.top);
    EXPECT_FLOAT_EQ(l.boxes[0].x0, c.x0);
    EXPECT_FLOAT_EQ(l.boxes[0].x1, c.x1);
    EXPECT_FLOAT_EQ(l.boxes[0].y0, c.y0);
    EXPECT_FLOAT_EQ(l.boxes[0].y1, c.y1);
    EXPECT_FLOAT_EQ(l.boxes[1].x0, c.x0);
    EXPECT_FLOAT_EQ(l.boxes[1].y0, c.box1_y0);
    EXPECT_FLOAT_EQ(l.boxes[1].y1, c.box1_y1);
  }
  auto l = sized(520, 380).layout();
  EXPECT_FLOAT_EQ(l.title_y(), 28);
  EXPECT_FLOAT_EQ(l.prompt_y(), 76);
  EXPECT_FLOAT_EQ(l.label_y(0), 143);
  EXPECT_FLOAT_EQ(l.hint_y(), 308);
  EXPECT_FLOAT_EQ(l.quit_hint_y(), 332);

  // A DPI override wins over the window's factor.
  ChooserScreen overridden(text());
  // 1560 × 1140 at an override of 3 is 520 × 380 logical, so box 0 starts at x = 40 although the
  // window's own factor is 1.
  overridden.window.inner_size = {1560, 1140};
  overridden.window.dpi_override = 3.0f;
  EXPECT_FLOAT_EQ(overridden.layout().boxes[0].x0, 40);
}

TEST(ChooserLayoutTest, HitTestTakesLeftAndTopEdgesOnly) {
  struct Case {
    float x, y;
    std::uint8_t option;
  };
  // A box covers [x0, x1) × [y0, y1). x = 40 and y = 124 hit box 0, while x = 480 and y = 196
  // miss, and the gap from 196 to 212 between the boxes hits nothing.
  const Case cases[] = {
      {40, 124, 0},          {479.9f, 195.9f, 0},
      {480, 150, kNoOption}, {39.9f, 150, kNoOption},
      {100, 196, kNoOption}, {100, 123.9f, kNoOption},
      {100, 200, kNoOption}, {100, 212, 1},
      {100, 283.9f, 1},      {100, 284, kNoOption},
      {-1, -1, kNoOption},
  };
  auto chooser = sized(520, 380);
  for (const auto& c : cases) {
    ASSERT_TRUE(chooser.handle_event(move(c.x, c.y)));
    EXPECT_EQ(chooser.option_at_cursor(), c.option) << c.x << "," << c.y;
  }

  // The cursor is in physical pixels: (100, 300) at scale 2 is logical (50, 150).
  auto doubled = sized(1040, 760, 2.0);
  // (100, 300) at scale 2 is logical (50, 150), inside box 0.
  ASSERT_TRUE(doubled.handle_event(move(100, 300)));
  EXPECT_EQ(doubled.option_at_cursor(), 0);

  // Nothing is hit without a known cursor, outside the window or without the focus.
  auto unknown = sized(520, 380);
  // Without a CursorMoved event there is no cursor position, so nothing is hit.
  EXPECT_EQ(unknown.option_at_cursor(), kNoOption);
  auto chooser2 = sized(520, 380);
  ASSERT_TRUE(chooser2.handle_event(move(kBoxX, kBox0Y)));
  // cursor_inside and focused are public window state. Clearing either makes option_at_cursor
  // report kNoOption even with the cursor over box 0.
  chooser2.window.cursor_inside = false;
  EXPECT_EQ(chooser2.option_at_cursor(), kNoOption);
  chooser2.window.cursor_inside = true;
  chooser2.window.focused = false;
  EXPECT_EQ(chooser2.option_at_cursor(), kNoOption);
}

// One step of a script: an event, or a poll with the answer it must give.
struct Poll {
  // In the scripts, a poll answers 0 or 1 after that option is picked, 3 after Escape or Exit, and
  // 255 when nothing is pending. A taken answer is not repeated.
  screen::ScreenTransition expected;
};
using Step = std::variant<AppEvent, Poll>;

struct ScriptCase {
  const char* name;
  std::vector<Step> steps;
  std::uint8_t selected;  // at the end
};

TEST(ChooserScriptTest, EventScripts) {
  // A key picks the selection when the first activation key is released, unless a toggle came
  // while it was held. Repeats and a second key are ignored. A mouse press selects its box, and a
  // release picks it only if the cursor never left that box. Focus loss, leaving the window and
  // resizing cancel a held press. After a pick, input is ignored. Escape exits only until the pick
  // has been polled, and it still works unfocused.
  const ScriptCase cases[] = {
      {"Enter then Tab then Enter released: nothing, one toggle",
       {key_down(named_key::Enter), key_down(named_key::Tab), key_up(named_key::Enter), Poll{255}},
       1},
      {"a second activation key is ignored; the first activates what was selected",
       {key_down(named_key::Tab), key_up(named_key::Tab), key_down(named_key::Enter),
        key_down(named_key::Space), key_up(named_key::Space), Poll{255}, key_up(named_key::Enter),
        Poll{1}, Poll{255}},
       1},
      {"held Enter with repeats activates once",
       {key_down(named_key::Enter), key_down(named_key::Enter), key_down(named_key::Enter),
        key_up(named_key::Enter), Poll{0}, key_down(named_key::Enter), key_up(named_key::Enter),
        Poll{255}},
       0},
      {"every arrow toggles, without direction",
       {key_down(named_key::ArrowDown), key_down(named_key::ArrowUp),
        key_down(named_key::ArrowLeft), key_down(named_key::Space), key_up(named_key::Space),
        Poll{1}},
       1},
      {"a press dragged off its box and back does nothing",
       {move(kBoxX, kBox0Y), left_down(), move(kBoxX, kBox1Y), move(kBoxX, kBox0Y), left_up(),
        Poll{255}},
       0},
      {"press and release on box 1 picks it",
       {move(kBoxX, kBox1Y), left_down(), left_up(), Poll{1}, Poll{255}},
       1},
      {"a press outside the boxes selects nothing",
       {move(10, 10), left_down(), move(kBoxX, kBox1Y), left_up(), Poll{255}},
       0},
      {"a release on another box than the press picks nothing",
       {move(kBoxX, kBox1Y), left_down(), move(kBoxX, kBox0Y), left_up(), Poll{255}},
       1},
      {"other buttons do nothing",
       {move(kBoxX, kBox1Y), ev::MouseDown{MouseButton{MouseButton::Right, 0}},
        ev::MouseUp{MouseButton{MouseButton::Right, 0}}, Poll{255}},
       0},
      {"Escape after a pick and before the poll exits",
       {key_down(named_key::Enter), key_up(named_key::Enter), key_down(named_key::Escape), Poll{3},
        Poll{255}},
       0},
      {"Escape after the poll took the pick does nothing",
       {key_down(named_key::Enter), key_up(named_key::Enter), Poll{0}, key_down(named_key::Escape),
        Poll{255}},
       0},
      {"the Exit event exits", {ev::Exit{}, Poll{3}, ev::Exit{}, Poll{255}}, 0},
      {"Escape while unfocused exits; other keys are ignored",
       {ev::Focus{false}, key_down(named_key::Tab), key_down(named_key::Escape), Poll{3}},
       0},
      {"keys while unfocused are ignored, then work again",
       {ev::Focus{false}, key_down(named_key::Tab), key_down(named_key::Enter),
        key_up(named_key::Enter), Poll{255}, ev::Focus{true}, key_down(named_key::Tab),
        key_down(named_key::Enter), key_up(named_key::Enter), Poll{1}},
       1},
      {"focus loss cancels a held Enter",
       {key_down(named_key::Enter), ev::Focus{false}, ev::Focus{true}, key_up(named_key::Enter),
        Poll{255}},
       0},
      {"leaving the window cancels a press",
       {move(kBoxX, kBox1Y), left_down(), ev::CursorInside{false}, ev::CursorInside{true},
        move(kBoxX, kBox1Y), left_up(), Poll{255}},
       1},
      {"a resize cancels a held Enter",
       {key_down(named_key::Enter), ev::Resized{520, 380}, key_up(named_key::Enter), Poll{255}},
       0},
      {"input after a pick is ignored",
       {move(kBoxX, kBox1Y), left_down(), left_up(), Poll{1}, key_down(named_key::Tab),
        key_down(named_key::Enter), key_up(named_key::Enter), Poll{255}},
       1},
      {"characters, modifiers and the wheel do nothing",
       {ev::Char{U'a'}, ev::Modifiers{screen::modifier::Shift}, ev::Wheel{1.0f}, Poll{255}},
       0},
  };
  // Every event must be answered with transition None; only polls report a transition.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chooser = sized(520, 380);
    int step = 0;
    for (const auto& s : c.steps) {
      ++step;
      if (auto* e = std::get_if<AppEvent>(&s)) {
        auto answer = chooser.handle_event(*e);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, screen::transition::None) << "step " << step;
      } else {
        auto polled = chooser.poll_transition();
        ASSERT_TRUE(polled);
        EXPECT_EQ(int(*polled), int(std::get<Poll>(s).expected)) << "step " << step;
      }
    }
    EXPECT_EQ(int(chooser.selected), int(c.selected));
  }
}

TEST(ChooserScriptTest, UnusableScaleFactorsChangeNothing) {
  // Zero, negative, infinite, NaN and 1e300 factors are still answered but ignored. The factor
  // stays 1, and the cursor position and held key survive.
  for (double factor : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    SCOPED_TRACE(factor);
    auto chooser = sized(520, 380);
    ASSERT_TRUE(chooser.handle_event(move(kBoxX, kBox0Y)));
    ASSERT_TRUE(chooser.handle_event(key_down(named_key::Enter)));
    ASSERT_TRUE(chooser.handle_event(ev::ScaleFactor{factor}));
    EXPECT_EQ(chooser.window.scale_factor, 1.0f);
    EXPECT_TRUE(chooser.cursor_pos);
    EXPECT_TRUE(chooser.pending_key);
  }
  auto chooser = sized(520, 380);
  ASSERT_TRUE(chooser.handle_event(move(kBoxX, kBox0Y)));
  EXPECT_EQ(chooser.hovered, 0);
  // A usable factor is applied and clears both the hover and the cursor position.
  ASSERT_TRUE(chooser.handle_event(ev::ScaleFactor{2.0}));
  EXPECT_EQ(chooser.window.scale_factor, 2.0f);
  EXPECT_EQ(chooser.hovered, kNoOption);
  EXPECT_FALSE(chooser.cursor_pos);
}

TEST(ChooserColourTest, EveryState) {
  struct Case {
    const char* name;
    std::vector<AppEvent> events;
    std::uint32_t border0, fill0, border1, fill1;
  };
  using namespace colour;
  // The selected box shows BorderSelected. Hovering an unselected box gives both hovered colours,
  // and hovering the selected box changes only its fill. A mouse press or held Enter gives
  // FillPressed. A press dragged off keeps the selected colours, and an unfocused window shows
  // every box plain.
  const Case cases[] = {
      {"start", {}, BorderSelected, FillSelected, Border, Fill},
      {"hover on box 1",
       {move(kBoxX, kBox1Y)},
       BorderSelected,
       FillSelected,
       BorderHovered,
       FillHovered},
      {"hover on the selected box",
       {move(kBoxX, kBox0Y)},
       BorderSelected,
       FillHovered,
       Border,
       Fill},
      {"press on box 1",
       {move(kBoxX, kBox1Y), left_down()},
       Border,
       Fill,
       BorderSelected,
       FillPressed},
      {"press dragged off",
       {move(kBoxX, kBox1Y), left_down(), move(10, 10)},
       Border,
       Fill,
       BorderSelected,
       FillSelected},
      {"Enter held", {key_down(named_key::Enter)}, BorderSelected, FillPressed, Border, Fill},
      {"Enter held, then the cursor on box 1",
       {key_down(named_key::Enter), move(kBoxX, kBox1Y)},
       BorderSelected,
       FillPressed,
       BorderHovered,
       FillHovered},
      {"after Tab", {key_down(named_key::Tab)}, Border, Fill, BorderSelected, FillSelected},
      {"unfocused", {ev::Focus{false}}, Border, Fill, Border, Fill},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chooser = sized(520, 380);
    for (const auto& e : c.events) ASSERT_TRUE(chooser.handle_event(e));
    EXPECT_EQ(chooser.border_colour(0), c.border0);
    EXPECT_EQ(chooser.fill_colour(0), c.fill0);
    EXPECT_EQ(chooser.border_colour(1), c.border1);
    EXPECT_EQ(chooser.fill_colour(1), c.fill1);
  }
}

// Checks only the top-left and bottom-right corners, which is enough to identify an axis-aligned
// quad.
bool is_quad(const batcher::DrawItem& item, batcher::ClipRect r) {
  return item.positions[0].x == r.x0 && item.positions[0].y == r.y0 &&
         item.positions[2].x == r.x1 && item.positions[2].y == r.y1;
}

// The untextured quads sample texel (0, 0); glyphs sample elsewhere in the atlas.
bool is_glyph(const batcher::DrawItem& item) { return item.uvs[2].x > 0 || item.uvs[2].y > 0; }

TEST(ChooserFrameTest, DrawsTheBackgroundBoxesAndTexts) {
  auto chooser = sized(520, 380);
  ASSERT_TRUE(chooser.handle_event(move(kBoxX, kBox1Y)));
  // The first frame is never reported unchanged and does not ask for another redraw.
  auto frame = chooser.frame();
  ASSERT_TRUE(frame);
  EXPECT_FALSE(frame->unchanged);
  EXPECT_FALSE(frame->wants_redraw);
  EXPECT_EQ(frame->scale, 1.0f);
  const auto& items = frame->items;
  ASSERT_FALSE(items.empty());
  // The first item is the background, covering the whole 520 × 380 window.
  EXPECT_TRUE(is_quad(items[0], {0, 0, 520, 380}));
  EXPECT_EQ(items[0].color, colour::Background);

  auto l = chooser.layout();
  auto find = [&](batcher::ClipRect r) -> const batcher::DrawItem* {
    for (const auto& item : items) {
      if (!is_glyph(item) && is_quad(item, r)) return &item;
    }
    return nullptr;
  };
  // The fill quad lies 2 pixels inside the border quad on every side.
  const batcher::ClipRect fill1{l.boxes[1].x0 + 2, l.boxes[1].y0 + 2, l.boxes[1].x1 - 2,
                                l.boxes[1].y1 - 2};
  ASSERT_TRUE(find(l.boxes[0]));
  EXPECT_EQ(find(l.boxes[0])->color, colour::BorderSelected);
  ASSERT_TRUE(find(l.boxes[1]));
  EXPECT_EQ(find(l.boxes[1])->color, colour::BorderHovered);
  ASSERT_TRUE(find(fill1));
  EXPECT_EQ(find(fill1)->color, colour::FillHovered);

  // Every line of text is there, centred, in its colour, within its line box.
  struct Line {
    float y, size;
    std::uint32_t colour;
  };
  // Each line's y, font size and colour. A glyph counts for a line when its top is at least y − 1
  // and its bottom at most y + 1.2 × size + 1.
  const Line lines[] = {{l.title_y(), 34, colour::Title},  {l.prompt_y(), 20, colour::Text},
                        {l.label_y(0), 28, colour::Label}, {l.label_y(1), 28, colour::Label},
                        {l.hint_y(), 15, colour::Text},    {l.quit_hint_y(), 15, colour::Text}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.y);
    float x0 = 1e9f, x1 = -1e9f;
    int glyphs = 0;
    for (const auto& item : items) {
      // Untextured quads and glyphs of other lines are skipped. Any glyph left must carry the
      // line's colour.
      if (!is_glyph(item) || item.positions[0].y < line.y - 1 ||
          item.positions[2].y > line.y + 1.2f * line.size + 1) {
        continue;
      }
      EXPECT_EQ(item.color, line.colour);
      x0 = std::min(x0, item.positions[0].x);
      x1 = std::max(x1, item.positions[2].x);
      ++glyphs;
    }
    ASSERT_GT(glyphs, 3);
    // The horizontal middle of the line's glyphs must lie within 3 of the layout's centre cx.
    EXPECT_NEAR((x0 + x1) / 2, l.cx, 3.0f);
  }
}

TEST(ChooserFrameTest, ReportsUnchangedUntilTheDrawingChanges) {
  auto chooser = sized(520, 380);
  // The first frame after sizing is new. A second frame with nothing changed reports unchanged.
  EXPECT_FALSE(chooser.frame()->unchanged);
  EXPECT_TRUE(chooser.frame()->unchanged);
  // A move within the same box changes nothing; onto the other box it does.
  ASSERT_TRUE(chooser.handle_event(move(kBoxX, kBox0Y)));
  EXPECT_FALSE(chooser.frame()->unchanged);
  // Moving within box 0 keeps the same hover, so the drawing and its report stay unchanged.
  ASSERT_TRUE(chooser.handle_event(move(kBoxX + 10, kBox0Y + 5)));
  EXPECT_TRUE(chooser.frame()->unchanged);
  ASSERT_TRUE(chooser.handle_event(move(kBoxX, kBox1Y)));
  EXPECT_FALSE(chooser.frame()->unchanged);

  // A new window: the next frame is never unchanged, and the pointer state is gone.
  chooser.attach_window(std::make_shared<FakeWindow>());
  EXPECT_EQ(chooser.hovered, kNoOption);
  EXPECT_FALSE(chooser.cursor_pos);
  EXPECT_FALSE(chooser.frame()->unchanged);
  EXPECT_TRUE(chooser.frame()->unchanged);
}

TEST(ChooserFrameTest, AMinimisedWindowDrawsNothing) {
  // A zero-size window gives an empty frame. It is reported changed once, then unchanged until a
  // resize brings the drawing back.
  auto chooser = sized(0, 0);
  auto first = chooser.frame();
  EXPECT_TRUE(first->items.empty());
  EXPECT_FALSE(first->unchanged);
  EXPECT_TRUE(chooser.frame()->unchanged);
  EXPECT_TRUE(chooser.frame()->unchanged);
  ASSERT_TRUE(chooser.handle_event(ev::Resized{520, 380}));
  auto shown = chooser.frame();
  EXPECT_FALSE(shown->unchanged);
  EXPECT_FALSE(shown->items.empty());
}

// Tiny, huge and oddly scaled windows: every quad stays inside the window and nothing breaks.
TEST(ChooserFrameTest, ExtremeSizesAndScales) {
  struct Case {
    std::uint32_t w, h;
    double scale;
  };
  // Windows of 1 px, 16384 px and the largest uint32 size, and scales of 1e-6 and 1e6, are all
  // accepted. Every vertex must stay finite.
  const Case cases[] = {{1, 1, 1.0},      {3, 2, 1.0},     {16384, 16384, 1.0},
                        {520, 380, 1e-6}, {520, 380, 1e6}, {4294967295u, 4294967295u, 1.0},
                        {1000, 1, 0.25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " @" << c.scale);
    auto chooser = sized(c.w, c.h, c.scale);
    ASSERT_TRUE(chooser.handle_event(move(float(c.w) / 2, float(c.h) / 2)));
    auto frame = chooser.frame();
    ASSERT_TRUE(frame);
    auto l = chooser.layout();
    for (const auto& item : frame->items) {
      for (const auto& p : item.positions) {
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
      }
      // Every item's clip ends at the layout's w and h.
      EXPECT_EQ(item.clip.x1, l.w);
      EXPECT_EQ(item.clip.y1, l.h);
    }
  }
}

}  // namespace
}  // namespace ostrafel::chooser
