#include "clipboard/clipboard.hpp"

#include <GLFW/glfw3.h>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace ostrafel::clipboard {

namespace {

class GlfwClipboard final : public Clipboard {
 public:
  GlfwClipboard(GLFWwindow* window, std::size_t max_text_bytes)
      : window_(window), max_text_bytes_(max_text_bytes) {}

  std::optional<std::string> get_text() override {
    const char* text = glfwGetClipboardString(window_);
    if (!text) return std::nullopt;
    return std::string(text);
  }

  void set_text(std::string_view text) override {
    std::string valid = utf8_lossy(text);
    // The window library hands the text over in one piece; what the window system cannot take in
    // one piece would only fail later, when another program asks for it.
    if (valid.size() > max_text_bytes_) {
      log::debug(log::target::clipboard,
                 "not copying {} bytes: the window system takes at most {} in one piece",
                 valid.size(), max_text_bytes_);
      return;
    }
    glfwGetError(nullptr);  // forget an earlier failure, so only this write is judged
    glfwSetClipboardString(window_, valid.c_str());
    const char* why = nullptr;
    if (glfwGetError(&why) != GLFW_NO_ERROR)
      log::debug(log::target::clipboard, "cannot write the clipboard: {}",
                 why ? why : "unknown error");
  }

 private:
  GLFWwindow* window_;
  std::size_t max_text_bytes_;
};

}  // namespace

std::shared_ptr<Clipboard> make_glfw_clipboard(GLFWwindow* window, std::size_t max_text_bytes) {
  return std::make_shared<GlfwClipboard>(window, max_text_bytes);
}

}  // namespace ostrafel::clipboard
