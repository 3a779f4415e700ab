// The installer screen over a channel whose sending end the test holds: what a poll answers, what
// the status becomes, and where the status line is drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fonts/text_system.hpp"
#include "installer/installer.hpp"
#include "resources/resources.hpp"

namespace ostrafel::installer {
namespace {

const Shared<fonts::TextSystem>& text() {
  // Built once on first use, with thread-safe static initialisation, and shared by every test in
  // the file. The one embedded bold font also serves as the sans-serif generic family.
  static const Shared<fonts::TextSystem> system = [] {
    fonts::EmbeddedFonts fonts{
        {"liberation-sans-bold", resources::font_liberation_sans_bold(), "Liberation Sans", 700.0f,
         fonts::FontStyle::Normal},
    };
    return Shared<fonts::TextSystem>::make(
        fonts, fonts::GenericFamilies{{fonts::GenericFamily::SansSerif, {"Liberation Sans"}}});
  }();
  return system;
}

// Helpers wrapping each message kind.
InstallerMessage progress(const char* t) { return InstallerMessage{InstallerMessage::Progress{t}}; }
InstallerMessage done() { return InstallerMessage{InstallerMessage::Done{}}; }
InstallerMessage failed(const char* t) {
  return InstallerMessage{InstallerMessage::Failed{Error(t)}};
}

struct PollCase {
  const char* name;
  std::vector<InstallerMessage> messages;
  bool drop_sender;
  std::optional<screen::ScreenTransition> transition;  // none: an error
  const char* error_or_status;  // the error text, or the status after the poll
};

class InstallerPoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(InstallerPoll, Answers) {
  const auto& c = GetParam();
  // The test keeps the sending end, and the screen owns the receiving end.
  auto [sender, receiver] = make_channel<InstallerMessage>();
  InstallerScreen screen(std::move(receiver), text());
  EXPECT_EQ(screen.status, "Starting installation...");
  for (const auto& m : c.messages) ASSERT_TRUE(sender.send(m));
  if (c.drop_sender) {
    // Moving the sender into a block-local object closes the channel at the end of the block,
    // before the poll.
    auto gone = std::move(sender);
  }
  auto answer = screen.poll_transition();
  if (c.transition) {
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, *c.transition);
    EXPECT_EQ(screen.status, c.error_or_status);
  } else {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error_or_status);
  }
}

// A poll drains every queued message. The last Progress becomes the status, and Done turns into
// StartLua. Failed becomes an error with the "Installation failed: " prefix. Done queued before
// the sender goes still wins, but a closed channel without Done is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerPoll,
    ::testing::Values(
        PollCase{"progress_then_done",
                 {progress("Downloading assets... (10%)"), progress("Downloading assets... (20%)"),
                  done()},
                 false,
                 screen::transition::StartLua,
                 "Downloading assets... (20%)"},
        PollCase{"only_progress_keeps_the_last",
                 {progress("a"), progress("b")},
                 false,
                 screen::transition::None,
                 "b"},
        PollCase{"empty_channel", {}, false, screen::transition::None, "Starting installation..."},
        PollCase{"failure",
                 {progress("a"), failed("HTTP error 404: https://h/x")},
                 false,
                 std::nullopt,
                 "Installation failed: HTTP error 404: https://h/x"},
        PollCase{"done_before_the_sender_goes",
                 {done()},
                 true,
                 screen::transition::StartLua,
                 "Starting installation..."},
        PollCase{"thread_gone_without_a_word",
                 {progress("a")},
                 true,
                 std::nullopt,
                 "Install thread disconnected unexpectedly"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallerPollLater, DisconnectionIsSeenAfterTheChannelIsDrained) {
  auto [sender, receiver] = make_channel<InstallerMessage>();
  InstallerScreen screen(std::move(receiver), text());
  ASSERT_TRUE(sender.send(progress("Fetching compatibility info...")));
  // The sender dies with the thread, leaving one queued message and a closed channel. The poll
  // applies the message to the status before reporting the disconnection.
  std::thread([s = std::move(sender)]() mutable { (void)s; }).join();  // the thread ends abnormally
  auto first = screen.poll_transition();
  ASSERT_FALSE(first);
  EXPECT_EQ(screen.status, "Fetching compatibility info...");
  EXPECT_EQ(first.error().message(), "Install thread disconnected unexpectedly");
}

struct Bounds {
  // Inverted start values let the first glyph position set all four bounds.
  float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
};
Bounds bounds(const screen::ScreenFrame& f) {
  Bounds b;
  for (const auto& item : f.items) {
    for (const auto& p : item.positions) {
      b.x0 = std::min(b.x0, p.x);
      b.x1 = std::max(b.x1, p.x);
      b.y0 = std::min(b.y0, p.y);
      b.y1 = std::max(b.y1, p.y);
    }
  }
  return b;
}

TEST(InstallerFrame, CentredStatusLineAndScale) {
  auto [sender, receiver] = make_channel<InstallerMessage>();
  InstallerScreen screen(std::move(receiver), text());
  // A 1000x600 window at the default scale of 1.
  ASSERT_TRUE(screen.handle_event(screen::ev::Resized{1000, 600}));
  screen.status = "Downloading assets...";
  auto f = screen.frame();
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->items.empty());
  EXPECT_FALSE(f->unchanged);
  EXPECT_TRUE(f->wants_redraw);
  EXPECT_EQ(f->scale, 1.0f);
  Bounds b = bounds(*f);
  // Centred horizontally within 3 pixels of 500. The line starts at half the height and ends
  // within 38 pixels below it.
  EXPECT_NEAR((b.x0 + b.x1) / 2, 500.0f, 3.0f);
  EXPECT_GE(b.y0, 300.0f);
  EXPECT_LE(b.y1, 300.0f + 34.0f + 4.0f);
  for (const auto& item : f->items) {
    // Plain white glyphs on texture 0, clipped to the whole window.
    EXPECT_EQ(item.texture, 0u);
    EXPECT_EQ(item.color, 0xFFFFFFFFu);
    EXPECT_EQ(item.clip.x1, 1000.0f);
    EXPECT_EQ(item.clip.y1, 600.0f);
  }
  // Twice the scale: the same logical line in a window of half the logical size.
  ASSERT_TRUE(screen.handle_event(screen::ev::ScaleFactor{2.0}));
  auto g = screen.frame();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->scale, 2.0f);
  Bounds c = bounds(*g);
  EXPECT_NEAR((c.x0 + c.x1) / 2, 250.0f, 3.0f);
  EXPECT_NEAR(c.x1 - c.x0, b.x1 - b.x0, 4.0f);
  EXPECT_GE(c.y0, 150.0f);

  screen.status.clear();
  auto empty = screen.frame();
  ASSERT_TRUE(empty);
  // An empty status draws nothing but still asks for a redraw.
  EXPECT_TRUE(empty->items.empty());
  EXPECT_TRUE(empty->wants_redraw);
}

TEST(InstallerEvents, NeverATransition) {
  auto [sender, receiver] = make_channel<InstallerMessage>();
  InstallerScreen screen(std::move(receiver), text());
  // Escape, Exit, a click, focus loss and a zero scale factor all answer None.
  const screen::AppEvent events[] = {
      screen::ev::KeyDown{screen::LogicalKey::named(screen::named_key::Escape)}, screen::ev::Exit{},
      screen::ev::MouseDown{screen::MouseButton{screen::MouseButton::Left, 0}},
      screen::ev::Focus{false}, screen::ev::ScaleFactor{0.0}};
  for (const auto& e : events) {
    auto a = screen.handle_event(e);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, screen::transition::None);
  }
  EXPECT_EQ(screen.window_state.scale_factor, 0.0f);  // stored as given, unlike the chooser
}

}  // namespace
}  // namespace ostrafel::installer
