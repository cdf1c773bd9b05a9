// A factor for the tests' short timings, from QUARVELIN_TEST_TIME_SCALE
// (default 1). The sanitizer run sets it: its programs start and run several
// times slower, and a test's fast settings must still leave the code the time
// it has in a plain build. Scales timings only, never what a test expects.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace test_time {

inline double scale() {
  static const double factor = [] {
    const char* v = std::getenv("QUARVELIN_TEST_TIME_SCALE");
    if (!v) return 1.0;
    try {
      const double f = std::stod(v);
      return f >= 1.0 ? f : 1.0;
    } catch (...) {
      return 1.0;
    }
  }();
  return factor;
}

template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(d * scale());
}

}  // namespace test_time
