// The real clipboard under a private X server, read from owners written here: texts in every form
// it comes in, and owners that never answer, go away or stall, each ending the read in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/clipboard.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/watchdog.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// Last: the X headers define macros (None, Success, ...) that clash with our names.
#include "support/selection_owner.hpp"
#include "support/x11_client.hpp"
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

// Texts of megabytes, compared with a message that shows where they part.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin())
          .first -
      got.begin());
  std::string hex;
  for (std::size_t i = at; i < std::min(got.size(), at + 16); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x ", static_cast<unsigned char>(got[i]));
    hex += byte;
  }
  return ::testing::AssertionFailure() << got.size() << " bytes, " << want.size()
                                       << " wanted; they part at " << at << ": " << hex;
}

// Another program asking for STRING gets the copied text in Latin-1, each character Latin-1 lacks
// as "?", and one asking for UTF8_STRING the text itself. The program's own reader, given that
// STRING by an owner that offers nothing else, reads back what was copied wherever Latin-1 can
// hold it.
TEST_F(ClipboardX11Test, AStringRequestIsAnsweredInLatin1) {
  struct Case {
    const char* name;
    std::string text;
    std::string latin1;
    std::string read_back;
  };
  std::string mixed, mixed_latin1, mixed_read_back;
  // Over 4 MB, a third shorter in Latin-1.
  for (int i = 0; i < 250'000; ++i) {
    mixed += "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 x\n";
    mixed_latin1 += "caf\xE9 ? ? x\n";
    mixed_read_back += "caf\xC3\xA9 ? ? x\n";
  }
  const Case cases[] = {
      {"ASCII", "plain\ttext\n", "plain\ttext\n", "plain\ttext\n"},
      {"Latin-1 only", "caf\xC3\xA9 \xC2\xA9 \xC3\xBF", "caf\xE9 \xA9 \xFF",
       "caf\xC3\xA9 \xC2\xA9 \xC3\xBF"},
      {"beyond Latin-1", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 ?", "caf\xC3\xA9 ?"},
      {"one ? for each character", "\xE2\x9C\x93\xF0\x9F\x98\x80\xC4\x80", "???", "???"},
      // Controls pass as the bytes of the UTF-8 answer.
      {"control characters", "a\r\n\x01\x7F\xC2\x85", "a\r\n\x01\x7F\x85", "a\r\n\x01\x7F\xC2\x85"},
      {"empty", "", "", ""},
      {"four megabytes, mixed", mixed, mixed_latin1, mixed_read_back},
  };
  auto board = clipboard({.patience = kLongPatience});
  auto ask = [](const char* target) {
    return ostrafel::testing::read_while(
        std::string("timeout 60 xclip -o -selection clipboard -t ") + target,
        [] { glfwWaitEventsTimeout(0.02); });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board->set_text(c.text);
    const std::string latin1 = ask("STRING");
    EXPECT_TRUE(same_bytes(latin1, c.latin1));
    EXPECT_TRUE(same_bytes(ask("UTF8_STRING"), c.text));

    SelectionOwner legacy({.type = "STRING", .text = latin1});
    ASSERT_TRUE(legacy.ready());
    ostrafel::test::Watchdog watchdog(c.name, 60s);
    const auto read = board->get_text();
    ASSERT_TRUE(read);
    EXPECT_TRUE(same_bytes(*read, c.read_back));
  }
}

// One MULTIPLE request asks for several targets at once (as a clipboard manager may); each is
// answered as if asked alone.
TEST_F(ClipboardX11Test, AMultipleRequestAnswersStringInLatin1Too) {
  auto board = clipboard({.patience = kLongPatience});
  board->set_text("caf\xC3\xA9 \xE2\x82\xAC");
  // Type name and bytes of the answer to STRING, then to UTF8_STRING.
  std::vector<std::pair<std::string, std::string>> answers;
  std::atomic<bool> done{false};
  std::thread requestor([&] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      done = true;
      return;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom asked[] = {XA_STRING, XInternAtom(d, "UTF8_STRING", False)};
    const Atom into[] = {XInternAtom(d, "FIRST", False), XInternAtom(d, "SECOND", False)};
    const Atom pairs[] = {asked[0], into[0], asked[1], into[1]};
    Atom list = XInternAtom(d, "PAIRS", False);
    XChangeProperty(d, w, list, XInternAtom(d, "ATOM_PAIR", False), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs), 4);
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "MULTIPLE", False),
                      list, w, CurrentTime);
    XFlush(d);
    const auto deadline = std::chrono::steady_clock::now() + ostrafel::test::hang_limit(10s);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      XEvent e;
      if (!ostrafel::testing::next_event_within(d, e, 20ms)) continue;
      answered = e.type == SelectionNotify && e.xselection.property == list;
    }
    for (Atom property : into) {
      if (!answered) break;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                         &after, &data);
      char* name = type != None ? XGetAtomName(d, type) : nullptr;
      answers.emplace_back(name ? name : "None",
                           std::string(reinterpret_cast<const char*>(data), data ? count : 0));
      if (name) XFree(name);
      if (data) XFree(data);
    }
    XCloseDisplay(d);
    done = true;
  });
  while (!done) glfwWaitEventsTimeout(0.02);
  requestor.join();
  using Answers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(answers,
            (Answers{{"STRING", "caf\xE9 ?"}, {"UTF8_STRING", "caf\xC3\xA9 \xE2\x82\xAC"}}));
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
