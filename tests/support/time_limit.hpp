// Time limits of the tests catch hangs only: a correct program must never reach one, on a slow
// machine kept busy by other work too (under the sanitizers at a load of 30 on 8 cores, a first
// frame on lavapipe took over 18 s and a 5 s watchdog fired on a correct channel). hang_limit
// gives a limit a generous floor, and OSTRAFEL_TEST_TIME_SCALE (a number from 1 to 1000, default
// 1) multiplies every limit, for a machine slower still. Waits that expect nothing to happen, and
// bounds that tell a prompt call from one that waits, use scaled() alone, so that they stay short.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace ostrafel::test {

inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("OSTRAFEL_TEST_TIME_SCALE");
    double s = text ? std::strtod(text, nullptr) : 1.0;
    return s >= 1.0 && s <= 1000.0 ? s : 1.0;
  }();
  return scale;
}

inline constexpr std::chrono::milliseconds kHangFloor = std::chrono::seconds(60);

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(limit.count()) * time_scale()));
}

// The limit for a wait that a correct program ends: at least kHangFloor, then scaled.
inline std::chrono::milliseconds hang_limit(std::chrono::milliseconds limit) {
  return scaled(std::max(limit, kHangFloor));
}

}  // namespace ostrafel::test
