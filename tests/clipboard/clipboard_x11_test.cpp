// The real clipboard under a private X server, read from owners written here: texts in every form
// it comes in, and owners that never answer, go away or stall, each ending the read in time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clipboard/clipboard.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/watchdog.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include "support/selection_owner.hpp"
#include "support/xvfb.hpp"

namespace ostrafel::clipboard {
namespace {

using namespace std::chrono_literals;
using ostrafel::testing::OwnerScript;
using ostrafel::testing::SelectionOwner;
using Answer = OwnerScript::Answer;
using Then = OwnerScript::Then;

class ClipboardX11Test : public ostrafel::testing::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    window_ = glfwCreateWindow(64, 64, "clipboard", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    if (window_) glfwDestroyWindow(window_);
    glfwTerminate();
  }
  std::shared_ptr<Clipboard> clipboard(ReadLimits limits) {
    return make_glfw_clipboard(window_, std::size_t{1} << 24, limits);
  }
  GLFWwindow* window_ = nullptr;
};

// Long enough that a read which waited it out would show; the owner's end must come first.
constexpr auto kLongPatience = 30s;

TEST_F(ClipboardX11Test, ReadsWhatTheOwnerOffersAndGivesUpOnOwnersThatFail) {
  const std::string latin1 = "caf\xE9 \xA9 ok";
  const std::string converted = "caf\xC3\xA9 \xC2\xA9 ok";
  struct Case {
    const char* name;
    OwnerScript owner;
    std::chrono::milliseconds patience;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"UTF8_STRING",
       {.text = "caf\xC3\xA9 \xE2\x9C\x93"},
       kLongPatience,
       "caf\xC3\xA9 \xE2\x9C\x93"},
      {"STRING is Latin-1", {.type = "STRING", .text = latin1}, kLongPatience, converted},
      {"STRING in pieces",
       {.type = "STRING", .text = latin1, .piece = 3},
       kLongPatience,
       converted},
      {"UTF8_STRING in pieces",
       {.text = std::string(100'000, 'p'), .piece = 4096},
       kLongPatience,
       std::string(100'000, 'p')},
      {"the text ends at a NUL", {.text = std::string("ab\0cd", 5)}, kLongPatience, "ab"},
      {"no text offered", {.type = "image/png", .text = "png"}, kLongPatience, std::nullopt},
      {"never answers", {.answer = Answer::Silent}, 300ms, std::nullopt},
      {"disconnects when asked",
       {.answer = Answer::DisconnectOnRequest},
       kLongPatience,
       std::nullopt},
      {"stalls after one piece",
       {.text = "stalled text", .piece = 4, .then = Then::Stall, .pieces = 1},
       300ms,
       std::nullopt},
      {"disconnects after one piece",
       {.text = "broken text", .piece = 4, .then = Then::Disconnect, .pieces = 1},
       kLongPatience,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionOwner owner(c.owner);
    ASSERT_TRUE(owner.ready());
    auto board = clipboard({.patience = c.patience});
    std::optional<std::string> got;
    auto start = std::chrono::steady_clock::now();
    {
      ostrafel::test::Watchdog watchdog(c.name, 60s);
      got = board->get_text();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_GE(owner.requests(), 1);
    // A failing owner is given up on as soon as it is gone, or once the patience has run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongPatience / 2);
    // The window library still works: its queue was never touched.
    glfwPollEvents();
  }
}

// An owner that keeps sending pieces makes progress for ever; the read stops at its size bound.
// A read after a failed one starts clean.
TEST_F(ClipboardX11Test, AnEndlessTransferStopsAtTheSizeBound) {
  auto board = clipboard({.patience = kLongPatience, .max_bytes = 1 << 20});
  {
    SelectionOwner endless(
        {.text = std::string(4096, 'e'), .piece = 4096, .then = Then::RepeatForEver});
    ASSERT_TRUE(endless.ready());
    ostrafel::test::Watchdog watchdog("endless transfer", 60s);
    EXPECT_EQ(board->get_text(), std::nullopt);
  }
  SelectionOwner next({.text = "next"});
  ASSERT_TRUE(next.ready());
  EXPECT_EQ(board->get_text(), "next");
}

// While the program holds the selection itself, a read answers from the text it copied, through
// whichever handle: the window library's events are not processed meanwhile, so asking the
// server would wait out the patience.
TEST_F(ClipboardX11Test, TheProgramsOwnSelectionIsAnsweredWithoutAskingTheServer) {
  auto writer = clipboard({.patience = kLongPatience});
  auto reader = clipboard({.patience = kLongPatience});
  ostrafel::test::Watchdog watchdog("reading our own selection", 20s);
  writer->set_text("mine \xE2\x9C\x93");
  EXPECT_EQ(reader->get_text(), "mine \xE2\x9C\x93");
  writer->set_text(std::string("before\0after", 12));
  EXPECT_EQ(reader->get_text(), "before");
}

// A 100 MB text from xclip, which sends it in pieces of its own size.
TEST_F(ClipboardX11Test, AHundredMegabyteTextFromAnotherProgram) {
  ostrafel::testing::TempDir dir;
  auto file = dir.path() / "big.txt";
  const std::string line = std::string(99, 'x') + "\n";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1'000'000; ++i) out << line;
  }
  std::string command =
      "timeout 60 xclip -i -selection clipboard -loops 1 < '" + file.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto board = clipboard({});
  // xclip takes the selection from its background child, a moment after the command returns.
  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(10s);
  while (!text && std::chrono::steady_clock::now() < deadline) {
    text = board->get_text();
    if (!text) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 100'000'000u);
  EXPECT_EQ(text->find_first_not_of(line), std::string::npos);
  EXPECT_EQ(text->substr(0, 100), line);
}

}  // namespace
}  // namespace ostrafel::clipboard
