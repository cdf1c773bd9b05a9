// Children some tests cannot have everywhere. A child played by a small
// /bin/sh script: Windows has no such shell. A real JVM: the Windows build's
// tests run where no Windows Java may be installed.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/program_search.hpp"

#ifdef _WIN32
#define SKIP_WITHOUT_SH() GTEST_SKIP() << "plays its child with a /bin/sh script, which Windows lacks"
#define SKIP_WITHOUT_JAVA() \
  if (!test_skips::java_runs()) GTEST_SKIP() << "no Java runtime for Windows here"
// Checks against Python's own reading or writing of a format.
#define SKIP_WITHOUT_PYTHON() GTEST_SKIP() << "compares with Python's output, and the Windows test run has no Python"
#else
#define SKIP_WITHOUT_SH() static_cast<void>(0)
#define SKIP_WITHOUT_JAVA() static_cast<void>(0)
#define SKIP_WITHOUT_PYTHON() static_cast<void>(0)
#endif

namespace test_skips {

inline bool java_runs() {
  static const bool runs = [] {
    auto java = core::find_program_on_path("java");
    if (!java) return false;
    core::ProcessSpec spec;
    spec.program = core::path_utf8(*java);
    spec.args = {"-version"};
    auto run = core::run_to_completion(std::move(spec), std::chrono::seconds(30));
    return run && run->status.success();
  }();
  return runs;
}

// A symbolic link at `link`. False where the system cannot make one, so a
// test leaves out only the link's part there. Wine 8 answers success and
// makes nothing, so the link is looked for.
inline bool make_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  core::os::Status st;
  if (core::os::make_symlink(core::path_utf8(target), link) == 0 && core::os::link_status(link, st) == 0 &&
      st.kind == core::os::Status::Kind::symlink)
    return true;
#ifndef _WIN32
  ADD_FAILURE() << "cannot make a symbolic link at " << link;
#endif
  return false;
}

}  // namespace test_skips
