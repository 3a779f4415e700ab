#include "clipboard/clipboard.hpp"

#include <GLFW/glfw3.h>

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
    glfwSetClipboardString(window_, utf8_lossy(text).c_str());
  }

 private:
  GLFWwindow* window_;
};

}  // namespace

std::shared_ptr<Clipboard> make_glfw_clipboard(GLFWwindow* window) {
  return std::make_shared<GlfwClipboard>(window);
}

}  // namespace ostrafel::clipboard
