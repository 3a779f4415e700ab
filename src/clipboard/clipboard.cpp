#include "clipboard/clipboard.hpp"

#include <GLFW/glfw3.h>

#include <cstdint>

#include "util/log.hpp"

namespace ostrafel::clipboard {

std::string to_valid_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      auto b = static_cast<unsigned char>(s[j]);
      bool ok = got == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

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
    glfwSetClipboardString(window_, to_valid_utf8(text).c_str());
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
