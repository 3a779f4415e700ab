#include "gfx/frame_pacer.hpp"

namespace ostrafel::gfx {

FramePacer::FramePacer(std::chrono::nanoseconds interval, bool blanks_reported)
    : interval_(interval), blanks_reported_(blanks_reported) {}

void FramePacer::frame_begun(Time now) {
  if (blanks_reported_) {
    next_ = now + kLateBlank;
  } else if (begun_ && now < next_ + interval_) {
    // On the beat: a loop that woke a little late does not slow the rate by its lateness.
    next_ += interval_;
  } else {
    next_ = now + interval_;
  }
  begun_ = true;
  blank_ = false;
}

FramePacer::Time FramePacer::next_frame_at() const {
  if (!begun_ || (blanks_reported_ && blank_)) return Time::min();
  return next_;
}

}  // namespace ostrafel::gfx
