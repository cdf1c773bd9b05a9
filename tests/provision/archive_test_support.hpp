// Helpers for the archive tests: running the independent tools, the shared
// fixture folder, and a comparable picture of an unpacked tree.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace archive_test {

// Runs a program (no shell) and returns its exit status, or -1 if it could not run.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// The folder the fixture script wrote into. Made once per build and shared by
// the test processes that ctest runs side by side.
const std::filesystem::path& fixtures();

// A fresh empty folder for one test, removed with the test binary's temp root.
std::filesystem::path scratch_dir();

std::string read_file(const std::filesystem::path& p);

struct TreeOptions {
  bool with_times = false;
};
// Every path below root (relative, "/"-separated) with its kind, permission
// bits, content or link target, and optionally its modification time.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root, TreeOptions opts = {});

}  // namespace archive_test
