// The pacing of frames that no swapchain holds to the display, on made-up times: a loop that asks
// when the next frame may begin, as the event loop does, run against a display whose blanks come
// at a beat of their own.
#include "gfx/frame_pacer.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;
using ostrafel::gfx::FramePacer;
using Time = FramePacer::Time;
using std::chrono::nanoseconds;

struct Display {
  nanoseconds refresh;      // the pacer's interval
  bool reports;             // whether the server reports blanks
  nanoseconds blank_every;  // the beat the reports come at
};

// Frames begun in `span` of a loop that draws whenever it may, each frame taking `cost`.
int frames_in(const Display& d, nanoseconds cost, nanoseconds span) {
  FramePacer pacer(d.refresh, d.reports);
  const Time start{1s};
  Time now = start, next_blank = start + d.blank_every;
  int frames = 0;
  while (now < start + span) {
    if (d.reports && now >= next_blank) {
      pacer.blank_seen();
      while (next_blank <= now) next_blank += d.blank_every;
    }
    const Time at = pacer.next_frame_at();
    if (at > now) {
      // The loop sleeps until then, or until a report wakes it.
      now = d.reports ? std::min(at, next_blank) : at;
      continue;
    }
    pacer.frame_begun(now);
    ++frames;
    now += cost;
  }
  return frames;
}

TEST(FramePacer, HoldsAFrameLoopToTheDisplaysRefresh) {
  struct Case {
    const char* what;
    Display display;
    nanoseconds cost;
    int least, most;
  };
  const nanoseconds hz60 = 16'666'667ns;
  const Case cases[] = {
      {"reported blanks, cheap frames", {hz60, true, hz60}, 200us, 59, 61},
      {"reported blanks of a 144 Hz display", {hz60, true, 6'944'444ns}, 1ms, 143, 145},
      // A blank has passed by the time each ends: the next begins at once.
      {"reported blanks, frames longer than a refresh", {hz60, true, hz60}, 20ms, 49, 51},
      {"refresh interval, cheap frames", {hz60, false, hz60}, 200us, 59, 61},
      {"refresh interval of 75 Hz", {13'333'333ns, false, hz60}, 3ms, 74, 76},
      {"refresh interval, frames longer than a refresh", {hz60, false, hz60}, 25ms, 39, 41},
      // A server that never reports: frames still come, ten a second.
      {"reports that never come", {hz60, true, 1h}, 200us, 9, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int frames = frames_in(c.display, c.cost, 1s);
    EXPECT_GE(frames, c.least);
    EXPECT_LE(frames, c.most);
  }
}

TEST(FramePacer, FirstFrameAfterAStillSpellGoesAtOnce) {
  for (bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "reported blanks" : "refresh interval");
    FramePacer pacer(16ms, reports);
    const Time t0{5s};
    EXPECT_LE(pacer.next_frame_at(), t0) << "the very first frame";
    pacer.frame_begun(t0);
    EXPECT_GT(pacer.next_frame_at(), t0 + 1ms);
    if (reports) pacer.blank_seen();
    // Long after the last frame: at once, and the beat starts anew from there rather than
    // letting the frames missed meanwhile out in a burst.
    const Time later = t0 + 2s;
    EXPECT_LE(pacer.next_frame_at(), later);
    pacer.frame_begun(later);
    EXPECT_GT(pacer.next_frame_at(), later + 1ms);
    if (!reports) {
      EXPECT_EQ(pacer.next_frame_at(), later + 16ms);
    }
  }
}

TEST(FramePacer, KeepsTheBeatOfALoopThatWakesLate) {
  FramePacer pacer(10ms, false);
  Time now{1s};
  pacer.frame_begun(now);
  // Woken 2 ms after each due time, the frames still begin every 10 ms on average.
  for (int i = 0; i < 10; ++i) {
    now = pacer.next_frame_at() + 2ms;
    pacer.frame_begun(now);
  }
  EXPECT_EQ(pacer.next_frame_at(), Time{1s} + 110ms);
}

}  // namespace
