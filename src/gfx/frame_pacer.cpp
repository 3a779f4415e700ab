#include "gfx/frame_pacer.hpp"

namespace ostrafel::gfx {

FramePacer::FramePacer(std::chrono::nanoseconds interval, bool blanks_reported)
    : interval_(interval), blanks_reported_(blanks_reported) {}

void FramePacer::frame_begun(Time now) {
  if (!begun_) beat_ = now;
  begun_ = true;
  begun_at_ = now;
  blank_ = false;
}

FramePacer::Time FramePacer::next_frame_at() const {
  if (!begun_ || (blanks_reported_ && blank_)) return Time::min();
  if (blanks_reported_) return begun_at_ + kLateBlank;
  // The beat keeps its phase: after a frame that overran, or a loop that woke late, the next
  // blank is where the display's would be, not an interval from the late begin.
  return beat_ + ((begun_at_ - beat_) / interval_ + 1) * interval_;
}

}  // namespace ostrafel::gfx
