#include "clipboard/clipboard.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib-xcb.h>

#include <cstring>

#include "clipboard/selection_reader.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace ostrafel::clipboard {

namespace {

// What the window library serves while it holds the selection: one text for the whole process,
// whichever handle copied it.
std::string& served_text() {
  static std::string text;
  return text;
}

class GlfwClipboard final : public Clipboard {
 public:
  GlfwClipboard(GLFWwindow* window, std::size_t max_text_bytes, ReadLimits limits)
      : window_(window), max_text_bytes_(max_text_bytes), limits_(limits) {}

  // The window library's own read waits for the owner without a time limit, so the text is read
  // here over a connection of our own, with one.
  std::optional<std::string> get_text() override {
    if (!window_) return std::nullopt;
    Display* display = glfwGetX11Display();
    if (!display) return std::nullopt;
    if (reader_ && !reader_->usable()) reader_.reset();
    // Opened at the first read, not at start-up.
    if (!reader_) reader_ = SelectionReader::connect(DisplayString(display), limits_);
    if (!reader_) return std::nullopt;
    auto owner = reader_->owner();
    if (!owner || *owner == 0) return std::nullopt;
    // The window library holds the selection on a window of its own connection and answers only
    // while its events are processed, which they are not while this frame runs.
    const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(display));
    if ((*owner & ~setup->resource_id_mask) == setup->resource_id_base) return served_text();
    return reader_->read(*owner);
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
    // As handed over: a C string, ending at its first NUL.
    valid.resize(std::strlen(valid.c_str()));
    served_text() = std::move(valid);
    const char* why = nullptr;
    if (glfwGetError(&why) != GLFW_NO_ERROR)
      log::debug(log::target::clipboard, "cannot write the clipboard: {}",
                 why ? why : "unknown error");
  }

 private:
  GLFWwindow* window_;
  std::size_t max_text_bytes_;
  ReadLimits limits_;
  std::unique_ptr<SelectionReader> reader_;
};

}  // namespace

std::shared_ptr<Clipboard> make_glfw_clipboard(GLFWwindow* window, std::size_t max_text_bytes,
                                               ReadLimits limits) {
  return std::make_shared<GlfwClipboard>(window, max_text_bytes, limits);
}

}  // namespace ostrafel::clipboard
