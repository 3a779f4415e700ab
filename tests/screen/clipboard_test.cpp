#include "clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include "util/log.hpp"

namespace ostrafel::clipboard {
namespace {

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
