// A java.exe planted where Windows looks for a bare program name before
// PATH (the program's own folder and the current folder), and a stand-in
// Java in a folder on PATH (tools/ansijava). The test program copies itself
// into the planted program folder and runs one of its own tests there as the
// child, in the planted current folder, with PATH = "bin;;.;<stand-in folder>".
// The child's test reads what it should find from kExpectVariable: the
// stand-in's full path, or kNone.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#include "core/wide_text.hpp"

#if !defined(ANSIJAVA_PATH) || !defined(ANSIJAVA_PLANTED_PATH)
#error "ANSIJAVA_PATH and ANSIJAVA_PLANTED_PATH must come from the build"
#endif

namespace planted_java {

namespace fs = std::filesystem;

inline constexpr const char* kExpectVariable = "QUARVELIN_PLANTED_EXPECT";
inline constexpr const char* kNone = "none";

// Whether this run is the child, and what it should find.
inline std::optional<std::string> child_expectation() { return core::env_utf8(kExpectVariable); }

inline fs::path self_path() {
  wchar_t buf[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

class Layout {
 public:
  Layout() {
    for (const fs::path& dir : {app(), cwd(), stand_in().parent_path()}) fs::create_directories(dir);
    for (const fs::path& dir : {app(), cwd()})
      fs::copy_file(core::utf8_path(ANSIJAVA_PLANTED_PATH), dir / "java.exe", fs::copy_options::overwrite_existing);
    fs::copy_file(core::utf8_path(ANSIJAVA_PATH), stand_in(), fs::copy_options::overwrite_existing);
    // The stand-in finds its home by the java.dll beside it, as Java does.
    EXPECT_TRUE(core::write_file_atomic(stand_in().parent_path() / "java.dll", ""));
    fs::copy_file(self_path(), app() / self_path().filename(), fs::copy_options::overwrite_existing);
  }

  fs::path app() const { return root_ / "app"; }
  fs::path cwd() const { return root_ / "cwd"; }
  fs::path stand_in() const { return root_ / "jdk" / "bin" / "java.exe"; }

  // Whether a planted java.exe ran (it leaves a mark beside itself).
  bool planted_ran() const { return fs::exists(app() / "planted-ran") || fs::exists(cwd() / "planted-ran"); }

  // Runs the tests `filter` of the copy as the child; true when they passed.
  bool run_child(const std::string& filter, bool java_on_path) const {
    core::ProcessSpec spec;
    spec.program = core::path_utf8(app() / self_path().filename());
    spec.args = {"--gtest_filter=" + filter};
    spec.working_dir = cwd();
    std::string path = "bin;;.";
    if (java_on_path) path += ";" + core::path_utf8(stand_in().parent_path());
    spec.env_set["PATH"] = path;
    spec.env_set[kExpectVariable] = java_on_path ? core::path_utf8(stand_in()) : std::string(kNone);
    spec.env_remove = {"JAVA_HOME"};
    auto run = core::run_to_completion(std::move(spec), std::chrono::minutes(3));
    if (!run) {
      ADD_FAILURE() << "the child did not run: " << run.error().message;
      return false;
    }
    const bool passed = run->status.success() && run->stdout_text.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(passed) << run->stdout_text << run->stderr_text;
    return passed;
  }

 private:
  ScratchDir root_;
};

}  // namespace planted_java
