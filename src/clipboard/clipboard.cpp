#include "clipboard/clipboard.hpp"

#include <GLFW/glfw3.h>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace ostrafel::clipboard {

namespace {

class GlfwClipboard final : public Clipboard {
 public:
  explicit GlfwClipboard(GLFWwindow* window) : window_(window) {}

  std::optional<std::string> get_text() override {
    const char* text = glfwGetClipboardString(window_);
    if (!text) return std::nullopt;
    return std::string(text);
  }

  void set_text(std::string_view text) override {
    glfwGetError(nullptr);  // forget an earlier failure, so only this write is judged
    glfwSetClipboardString(window_, utf8_lossy(text).c_str());
    const char* why = nullptr;
    if (glfwGetError(&why) != GLFW_NO_ERROR)
      log::debug(log::target::clipboard, "cannot write the clipboard: {}", why ? why : "unknown error");
  }

 private:
  GLFWwindow* window_;
};

}  // namespace

std::shared_ptr<Clipboard> make_glfw_clipboard(GLFWwindow* window) {
  return std::make_shared<GlfwClipboard>(window);
}

}  // namespace ostrafel::clipboard
