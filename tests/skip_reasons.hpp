// Children some tests cannot have everywhere. A child played by a small
// /bin/sh script: Windows has no such shell. A real JVM: the Windows build's
// tests run where no Windows Java may be installed.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "core/process.hpp"

#ifdef _WIN32
#define SKIP_WITHOUT_SH() GTEST_SKIP() << "plays its child with a /bin/sh script, which Windows lacks"
#define SKIP_WITHOUT_JAVA() \
  if (!test_skips::java_runs()) GTEST_SKIP() << "no Java runtime for Windows here"
#else
#define SKIP_WITHOUT_SH() static_cast<void>(0)
#define SKIP_WITHOUT_JAVA() static_cast<void>(0)
#endif

namespace test_skips {

inline bool java_runs() {
  static const bool runs = [] {
    core::ProcessSpec spec;
    spec.program = "java";
    spec.args = {"-version"};
    auto run = core::run_to_completion(std::move(spec), std::chrono::seconds(30));
    return run && run->status.success();
  }();
  return runs;
}

}  // namespace test_skips
