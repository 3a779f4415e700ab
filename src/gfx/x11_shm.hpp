// Frames put into an X11 window through MIT-SHM: the server copies them out of memory it shares
// with this process instead of reading every byte from the socket (what a CPU device's swapchain
// does, at several milliseconds a frame).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

struct xcb_connection_t;

namespace ostrafel::gfx {

class X11SharedImages {
 public:
  // Null unless the server shares memory with this process (it has MIT-SHM and sees our
  // segments: a pattern it reads from one comes back as we wrote it) and the window takes 32-bit
  // little-endian BGRX pixels. The server is never asked to write into a segment.
  static std::unique_ptr<X11SharedImages> probe(xcb_connection_t* connection, std::uint32_t window);
  ~X11SharedImages();
  X11SharedImages(const X11SharedImages&) = delete;
  X11SharedImages& operator=(const X11SharedImages&) = delete;

  // Replaces the segments with `count` images of width x height pixels, rows of width * 4
  // bytes, each segment's size a multiple of `align` (a power of two). Every earlier put must have
  // been settled.
  Result<void> reset(std::uint32_t width, std::uint32_t height, std::size_t count,
                     std::size_t align);
  // The whole segment of image i, page-aligned.
  std::span<std::uint8_t> segment(std::size_t i) const;
  std::size_t count() const { return images_.size(); }

  // Sends image i to the window's top left corner; settle(i) tells how it went.
  void put(std::size_t i);
  enum class Outcome { done, window_gone, failed };
  // Waits until the server has finished reading image i (at once when nothing is outstanding).
  Outcome settle(std::size_t i);
  void settle_all();

 private:
  struct Image {
    int shmid = -1;
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::uint32_t seg = 0;            // the server's name for the segment; 0 before it is attached
    std::optional<unsigned> pending;  // sequence number of the put not yet settled
  };
  X11SharedImages(xcb_connection_t* connection, std::uint32_t window, std::uint8_t depth);
  void release(Image& image);

  xcb_connection_t* connection_;
  std::uint32_t window_;
  std::uint8_t depth_;
  std::uint32_t gc_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  std::vector<Image> images_;
};

// The display's vertical blanks behind a window, for frames that no swapchain paces: reported by
// the X Present extension (PresentNotifyMSC) where the server has it, on a connection of their
// own, which nothing but `seen` reads, so a poll of its descriptor wakes for each report; else
// only the refresh interval of the output the window is on (RandR), else 60 Hz.
class X11Blanks {
 public:
  static std::unique_ptr<X11Blanks> open(xcb_connection_t* connection, std::uint32_t window);
  ~X11Blanks();
  X11Blanks(const X11Blanks&) = delete;
  X11Blanks& operator=(const X11Blanks&) = delete;

  // Whether blanks are reported: false without Present, and once the server has dropped the
  // reports' connection.
  bool reported() const;
  std::chrono::nanoseconds interval() const { return interval_; }
  // Asks for a report of the next blank; an earlier report not yet seen no longer counts.
  void ask();
  // Whether the blank last asked for has been reported (reading what has come, never waiting);
  // never once the reports have stopped.
  bool seen();
  // Readable when a report may have come; -1 without reports.
  int descriptor() const;
  // The reports' connection's resource base (what `xkill -id` takes); 0 without reports.
  std::uint32_t resource_base() const { return resource_base_; }

 private:
  X11Blanks() = default;

  xcb_connection_t* own_ = nullptr;  // the reports' connection
  std::uint8_t present_opcode_ = 0;
  std::uint32_t window_ = 0, eid_ = 0, resource_base_ = 0;
  std::uint32_t asked_ = 0;  // serial of the report asked for last
  bool seen_ = true;
  std::chrono::nanoseconds interval_{};
};

}  // namespace ostrafel::gfx
