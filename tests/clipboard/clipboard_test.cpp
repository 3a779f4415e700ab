#include "clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include "util/log.hpp"

namespace ostrafel::clipboard {
namespace {

TEST(ClipboardTest, InvalidUtf8IsReplacedBeforeItLeaves) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ascii", "plain text", "plain text"},
      {"valid_multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone_continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated_sequence_at_end", "ab\xE2\x82", "ab" + fffd},
      {"truncated_then_ascii", "\xE2\x82z", fffd + "z"},
      {"overlong", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above_max", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"invalid_lead", "\xFF", fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
  }
}

// Without an initialised window library every write fails, which is the failure path itself.
TEST(ClipboardTest, AFailedWriteLeavesOneDebugRecord) {
  log::Capture capture;
  auto clipboard = make_glfw_clipboard(nullptr);
  clipboard->set_text("text");
  auto records = capture.messages(log::Level::Debug, log::target::clipboard);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("cannot write the clipboard: ")) << records[0];
  EXPECT_EQ(clipboard->get_text(), std::nullopt);
}

}  // namespace
}  // namespace ostrafel::clipboard
