// Room src/clipboard: the system clipboard behind a seam. Stands on util; the window seam in
// src/screen hands it out.
//
// The system clipboard behind a narrow seam: plain UTF-8 text in and out. The real one writes
// through the window library and reads over an X connection of its own; tests use a fake.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct GLFWwindow;

namespace ostrafel::clipboard {

struct ReadLimits {
  // How long a read waits for the owner's next step (its answer, or the next piece of an
  // incremental transfer) before it gives up.
  std::chrono::milliseconds patience{1000};
  // A transfer that grows beyond this gives up too: an owner could send pieces for ever. The
  // default is the longest string a Lua state holds.
  std::size_t max_bytes = 0x7FFFFF00;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text as the program that put it there wrote it (it may not be valid UTF-8),
  // Latin-1 converted to UTF-8; none when it holds no text or cannot be read.
  virtual std::optional<std::string> get_text() = 0;
  // Failures are not reported to the caller (the window library's clipboard writes one debug
  // record): a clipboard that cannot be written, or refuses a text too large to hand over, keeps
  // what it had. Invalid UTF-8 is made valid (util/utf8.hpp) before it reaches the window system.
  // Other programs get it as UTF8_STRING, or as STRING in Latin-1, where each character Latin-1
  // lacks is "?".
  virtual void set_text(std::string_view text) = 0;
};

// The window library's clipboard; the window must outlive the handle's use. Texts longer than
// `max_text_bytes` (once made valid UTF-8) are refused: the window library serves a text to other
// programs in a single request, which the window system caps. A read gives up as `limits` say
// (about a second without progress); while the program holds the selection itself it answers
// with the text it last handed over.
std::shared_ptr<Clipboard> make_glfw_clipboard(GLFWwindow* window, std::size_t max_text_bytes,
                                               ReadLimits limits = {});

}  // namespace ostrafel::clipboard
