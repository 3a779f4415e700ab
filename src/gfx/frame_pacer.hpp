// When the next frame may begin, for frames that reach the window without a swapchain (those put
// through shared memory): at most one a refresh of the display, as a FIFO swapchain shows them.
// Kept free of the window system, so the decision can be tried with made-up times.
#pragma once
#include <chrono>

namespace ostrafel::gfx {

class FramePacer {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // A report of a blank that does not come lets the next frame go after this long: a window the
  // server shows on no output has a blank a second, and a loop held that long would answer its
  // input as late.
  static constexpr std::chrono::milliseconds kLateBlank{100};

  // `interval`: the display's refresh interval. With `blanks_reported`, a frame waits for the
  // report of the first vertical blank after the frame before it began (blank_seen); otherwise
  // for the first blank of a beat of that interval after it began.
  FramePacer(std::chrono::nanoseconds interval, bool blanks_reported);

  // As a frame begins, before its work: the wait for the next overlaps that work, and a frame
  // that ends after its blank lets the next begin at once.
  void frame_begun(Time now);
  // The display's first vertical blank since the frame last begun.
  void blank_seen() { blank_ = true; }
  // The reports stopped for good: the beat from here on.
  void reports_lost() { blanks_reported_ = false; }
  bool blanks_reported() const { return blanks_reported_; }
  // A time at or before which the next frame may begin; the first frame after a still spell goes
  // at once.
  Time next_frame_at() const;
  bool waits_for_blank() const { return blanks_reported_ && begun_ && !blank_; }

 private:
  std::chrono::nanoseconds interval_;
  bool blanks_reported_;
  bool begun_ = false;
  bool blank_ = false;
  Time begun_at_{};
  Time beat_{};  // a blank of the beat: the first frame's begin
};

}  // namespace ostrafel::gfx
