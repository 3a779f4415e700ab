#include "clipboard/clipboard.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <dlfcn.h>

#include <cstring>

#include "clipboard/selection_reader.hpp"
#include "util/error.hpp"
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
// The window library's connection, which alone answers with that text, on the thread that copies
// and runs the library's events. Other threads' connections (a test's selection owner) pass
// through the same XChangeProperty and never touch the text.
thread_local Display* t_serving_display = nullptr;

// Valid UTF-8 to the X STRING type (ISO Latin-1): a character Latin-1 lacks becomes "?". Of the
// control characters the type names only tab and newline; the others pass as their Latin-1 bytes,
// as the UTF-8 answer carries them, rather than being dropped or turned into "?": a reader
// decoding the STRING as Latin-1 gets the copied text back wherever Latin-1 can hold it.
std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
    } else if (lead < 0xC4 && i + 1 < utf8.size()) {
      // C2 and C3 lead U+0080 to U+00FF.
      auto next = static_cast<unsigned char>(utf8[i + 1]);
      out.push_back(static_cast<char>(((lead & 0x1F) << 6) | (next & 0x3F)));
      i += 2;
    } else {
      out.push_back('?');
      i += lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
  }
  return out;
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
    t_serving_display = glfwGetX11Display();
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

// The window library (GLFW 3.3) answers a request for STRING with the same UTF-8 bytes as for
// UTF8_STRING, which a reader then takes for Latin-1. It writes every answer with XChangeProperty
// (a plain request, one of a MULTIPLE, a clipboard manager's save at its end); a definition in
// the program comes before libX11's for its call (as XOpenIM's does, x11_input_method.cpp in
// src/app), and writes the answer in Latin-1 instead. An answer is a STRING property, on the
// library's connection, on another client's window (the requestor's: the library's own windows
// carry their names as STRING, already in Latin-1), holding exactly the text it serves. The
// Latin-1 form is never longer, so whatever the library can hand over in one piece still fits.
extern "C" int XChangeProperty(Display* display, Window window, Atom property, Atom type,
                               int format, int mode, const unsigned char* data, int count) {
  using Change = int (*)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int);
  static const auto change = reinterpret_cast<Change>(dlsym(RTLD_NEXT, "XChangeProperty"));
  if (!change) ostrafel::fatal("libX11 has no XChangeProperty");
  using ostrafel::clipboard::served_text;
  if (type != XA_STRING || format != 8 || mode != PropModeReplace || count < 0 ||
      display != ostrafel::clipboard::t_serving_display ||
      static_cast<std::size_t>(count) != served_text().size() ||
      (count > 0 && std::memcmp(data, served_text().data(), served_text().size()) != 0)) {
    return change(display, window, property, type, format, mode, data, count);
  }
  const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(display));
  if ((window & ~setup->resource_id_mask) == setup->resource_id_base)
    return change(display, window, property, type, format, mode, data, count);
  const std::string latin1 = ostrafel::clipboard::utf8_to_latin1(served_text());
  return change(display, window, property, type, format, mode,
                reinterpret_cast<const unsigned char*>(latin1.data()),
                static_cast<int>(latin1.size()));
}
