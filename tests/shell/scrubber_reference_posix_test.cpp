// The scrubber against Python's `re` as the reference, run as a child
// program fed through a pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/scrub_env.hpp"
#include "shell/scrubber.hpp"

namespace {

using shelltest::Env;
using shelltest::lookup;

extern "C" char** environ;

// Runs a program with the given standard input and returns its standard output.
std::string run_with_input(const std::vector<std::string>& argv, const std::string& input, int* status) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    *status = -1;
    return {};
  }
  // The input is small enough for the pipe buffer.
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, status, 0);
  return text;
}

// Python's `re` on the same rules and literals, over random texts built from
// the fragments the rules care about.
TEST(Scrubber, AgreesWithPythonRe) {
  const std::vector<Env> envs = {
      {},
      {{"USERNAME", "alice"}, {"USER", "alice"}, {"HOME", "/home/alice"}, {"HOSTNAME", "desk-7"}},
      {{"USERNAME", "Bob"}, {"USERPROFILE", R"(C:\Users\Bob)"}, {"COMPUTERNAME", "ab"}, {"LOGNAME", "bob1"}},
  };
  const std::string script = (std::filesystem::path(TESTDATA_DIR).parent_path() / "shell" / "scrub_reference.py").string();
  for (std::size_t i = 0; i < envs.size(); ++i) {
    int status = 0;
    std::string out = run_with_input({"python3", script, std::to_string(1000 + i), "3000"},
                                      nlohmann::json(envs[i]).dump(), &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed: " << status;
    auto pairs = nlohmann::json::parse(out);
    ASSERT_EQ(pairs.size(), 3000u);
    shell::ScrubRules rules = shell::build_scrub_rules(lookup(envs[i]));
    int mismatches = 0;
    for (const auto& pair : pairs) {
      std::string input = pair[0], expected = pair[1];
      std::string got = shell::scrub_with(rules, input);
      if (got != expected && ++mismatches <= 5)
        ADD_FAILURE() << "input:    " << nlohmann::json(input).dump() << "\npython:   " << nlohmann::json(expected).dump()
                      << "\nscrubber: " << nlohmann::json(got).dump();
    }
    EXPECT_EQ(mismatches, 0) << "environment " << i;
  }
}

}  // namespace
