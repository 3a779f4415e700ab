#include "clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/log.hpp"

namespace ostrafel::clipboard {
namespace {

// Without an initialised window library every write fails, which is the failure path itself.
TEST(ClipboardTest, AFailedWriteLeavesOneDebugRecord) {
  log::Capture capture;
  auto clipboard = make_glfw_clipboard(nullptr, 64);
  clipboard->set_text("text");
  auto records = capture.messages(log::Level::Debug, log::target::clipboard);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("cannot write the clipboard: ")) << records[0];
  EXPECT_EQ(clipboard->get_text(), std::nullopt);
}

// A text longer than the window system takes in one piece never reaches the window library, so
// the clipboard keeps what it had; the size is judged after invalid UTF-8 is mended.
TEST(ClipboardTest, ATextBeyondTheLimitIsRefusedWithOneDebugRecord) {
  struct Case {
    std::string text;
    const char* record;  // nullptr: handed to the window library (which fails here)
  };
  const Case cases[] = {
      {"12345678", nullptr},
      {"123456789", "not copying 9 bytes: the window system takes at most 8 in one piece"},
      {"\xFF\xFF", nullptr},
      {"\xFF\xFF\xFF", "not copying 9 bytes: the window system takes at most 8 in one piece"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log::Capture capture;
    make_glfw_clipboard(nullptr, 8)->set_text(c.text);
    auto records = capture.messages(log::Level::Debug, log::target::clipboard);
    ASSERT_EQ(records.size(), 1u);
    if (c.record) {
      EXPECT_EQ(records[0], c.record);
    } else {
      EXPECT_TRUE(records[0].starts_with("cannot write the clipboard: ")) << records[0];
    }
  }
}

}  // namespace
}  // namespace ostrafel::clipboard
