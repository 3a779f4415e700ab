// The pacing of frames that no swapchain holds to the display, on made-up times: a loop that asks
// when the next frame may begin, as the event loop does, run against a display whose blanks come
// at a beat of their own.
#include "gfx/frame_pacer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// Frames of a given cost against the displays the program meets, each frame asking for the report
// of the next blank as it begins (as the surface does) and the loop woken by a report as by the
// reports' descriptor:
// - a display whose reports come up to a refresh after the blank;
// - Xvfb, which counts blanks to the nearest of its beat, so that "the next count" comes half a
//   refresh to a refresh and a half after the question, on a millisecond timer;
// - no reports: the beat of the refresh interval;
// - reports that stop after half the span (the server dropped their connection).
enum class Blanks { late_reports, xvfb_count, beat, lost_reports };

struct Counted {
  int frames = 0;
  int blanks = 0;  // the display's blanks in the span
};

Counted run_frames(Blanks kind, nanoseconds cost, nanoseconds span) {
  constexpr nanoseconds refresh = 16'666'667ns;
  FramePacer pacer(refresh, kind != Blanks::beat);
  const Time start{1s}, end = start + span;
  // The display's beat has a phase of its own.
  const Time first_blank = start + 7'300'000ns;
  std::uint32_t seed = 12345;
  auto late = [&] {
    seed = seed * 1'103'515'245u + 12'345u;
    return nanoseconds((seed >> 8) % refresh.count());
  };
  auto answer = [&](Time asked) -> std::optional<Time> {
    if (kind == Blanks::lost_reports && asked >= start + span / 2) return std::nullopt;
    if (kind == Blanks::xvfb_count) {
      constexpr std::int64_t us = 16'666;
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::microseconds>(asked - first_blank + 100 * refresh)
              .count();
      const std::int64_t count = (now + us / 2) / us;
      return asked + std::chrono::milliseconds(((count + 1) * us - now) / 1000);
    }
    const auto since = asked - first_blank;
    const Time next = first_blank + (since / refresh + 1) * refresh;
    return next + (kind == Blanks::late_reports ? late() : 0ns);
  };
  std::optional<Time> report;
  Counted out;
  Time now = start;
  while (now < end) {
    if (report && *report <= now) {
      pacer.blank_seen();
      report.reset();
    }
    if (kind == Blanks::lost_reports && pacer.waits_for_blank() && now >= start + span / 2)
      pacer.reports_lost();
    const Time at = pacer.next_frame_at();
    if (at > now) {
      now = report ? std::min(at, *report) : at;
      continue;
    }
    pacer.frame_begun(now);
    ++out.frames;
    report.reset();
    if (pacer.blanks_reported()) report = answer(now);
    now += cost;
  }
  for (Time b = first_blank; b < end; b += refresh) ++out.blanks;
  return out;
}

// As frames through a FIFO swapchain: a frame cheaper than a refresh runs at the display's rate,
// a dearer one at about its own, and never more than one frame a blank.
TEST(FramePacer, FramesOfAnyCostKeepTheirRate) {
  const std::pair<Blanks, const char*> displays[] = {
      {Blanks::late_reports, "reports up to a refresh late"},
      {Blanks::xvfb_count, "Xvfb's next count"},
      {Blanks::beat, "the beat of the refresh interval"},
      {Blanks::lost_reports, "reports lost half-way"},
  };
  const nanoseconds span = 10s;
  for (auto [kind, what] : displays) {
    for (nanoseconds cost : {5ms, 12ms, 20ms, 30ms}) {
      SCOPED_TRACE(
          std::string(what) + ", frames of " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cost).count()) +
          " ms");
      const Counted r = run_frames(kind, cost, span);
      const double rate = r.frames / std::chrono::duration<double>(span).count();
      const double unpaced = std::min(60.0, 1e9 / static_cast<double>(cost.count()));
      EXPECT_GE(rate, 0.85 * unpaced);
      EXPECT_LE(r.frames, r.blanks + 1);
    }
  }
}

// After a frame that overran by more than a refresh, the next blank of the beat is where it was:
// a cheap frame after it waits only for that, not an interval from the late begin.
TEST(FramePacer, TheBeatKeepsItsPhaseAfterAnOverrun) {
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "reports lost" : "no reports");
    FramePacer pacer(10ms, lost);
    const Time t0{1s};
    pacer.frame_begun(t0);
    if (lost) pacer.blank_seen();
    pacer.frame_begun(t0 + 10ms);
    if (lost) pacer.reports_lost();
    pacer.frame_begun(t0 + 35ms);  // a frame that began late, after one of 25 ms
    EXPECT_EQ(pacer.next_frame_at(), t0 + 40ms);
    EXPECT_FALSE(pacer.waits_for_blank());
  }
}

}  // namespace
