/*
 * Drives core::spawn and core::run_to_completion on POSIX by running small sh scripts and checking
 * what reaches the callbacks and the results. collect wires on_line and on_exit into a shared
 * Collected record guarded by its mutex, and wait_exit_event blocks on the record's condition
 * variable until an exit status lands. The tests cover line splitting and UTF-8 repair, the
 * cutting of over-long lines, exit codes and signals, start errors and PATH lookup, environment
 * and working folder, inherited descriptors, timeouts, group kills and kills on drop, stopping the
 * readers, and bounded capture. alive, eventually and read_pid poll /proc and files, because the
 * processes under test end on their own schedule.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The script is a single argument to sh -c, so any further args pushed later become $0, $1 and so
// on inside it.
core::ProcessSpec sh(std::string script) {
  core::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// Lines as they arrive, per stream, plus the exit status from the callback.
struct Collected {
  // Guards every field below; both callbacks and the test thread take it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out, err;
  // Set by on_exit; wait_exit_event waits on cv until this holds a value.
  std::optional<core::ExitStatus> exit;
  // Counts on_exit calls, so a test can show that the event fires exactly once.
  int exit_calls = 0;
  // Lines from both streams already received when on_exit ran, which shows whether exit comes
  // after the last line.
  std::size_t lines_at_exit = 0;
};

void collect(core::ProcessSpec& spec, const std::shared_ptr<Collected>& c) {
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Lines;
  // Each lambda holds its own copy of the shared_ptr, so the Collected stays alive as long as the
  // callbacks do, even after the test drops its pointer.
  spec.on_line = [c](core::OutputStream s, std::string line) {
    std::lock_guard lock(c->mu);
    (s == core::OutputStream::Stdout ? c->out : c->err).push_back(std::move(line));
  };
  spec.on_exit = [c](const core::ExitStatus& st) {
    {
      std::lock_guard lock(c->mu);
      c->exit = st;
      ++c->exit_calls;
      c->lines_at_exit = c->out.size() + c->err.size();
    }
    // Notifies after the lock is released; the waiter's predicate rechecks exit under the lock, so
    // a spurious wakeup does no harm.
    c->cv.notify_all();
  };
}

bool wait_exit_event(Collected& c, std::chrono::milliseconds limit = 10s) {
  std::unique_lock lock(c.mu);
  // Returns false only if limit passes with no exit recorded.
  return c.cv.wait_for(lock, limit, [&] { return c.exit.has_value(); });
}

// A process counts as gone when it no longer exists or is a zombie that is
// not ours to reap (an orphan waiting for init in a container).
bool alive(pid_t pid) {
  // In /proc/<pid>/stat the state letter follows ") " after the command name. The last ')' is
  // taken because the name itself may contain one. For "123 (sh) Z ...", close is 7 and text[9] is
  // 'Z', so the process counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // An unreadable stat file means no such process exists.
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return pred();
}

fs::path temp_dir(const std::string& name) {
  // The pid suffix keeps concurrent test programs apart, and leftovers from an earlier run with
  // the same pid are removed first.
  auto dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  // Polls until the shell has written a number. The result of eventually is ignored, so pid stays
  // 0 on timeout and callers catch that with ASSERT_GT.
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

const std::string kFFFD = "\xEF\xBF\xBD";

struct LinesCase {
  const char* name;
  const char* script;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

TEST(ProcessLines, SplitsDecodesAndKeepsStreamsApart) {
  // Only a CR directly before LF is dropped, and a lone CR stays in the line. Each invalid byte
  // becomes one U+FFFD, for example \377, or the incomplete \342\202 as one unit. The trailing
  // \303 without an LF becomes a last line of its own. The surrogate encoding \355\240\200 yields
  // three replacements.
  const LinesCase cases[] = {
      {"crlf", R"(printf 'a\r\nb\r\n')", {"a", "b"}, {}},
      {"unterminated last line", R"(printf 'one\ntwo')", {"one", "two"}, {}},
      {"empty lines kept", R"(printf '\n\nx\n')", {"", "", "x"}, {}},
      {"lone cr stays", R"(printf 'a\rb\n')", {"a\rb"}, {}},
      {"both streams", "echo out1; echo err1 >&2; echo out2", {"out1", "out2"}, {"err1"}},
      {"invalid utf-8", R"(printf 'ok \377 \342\202 end\n\303')",
       {"ok " + kFFFD + " " + kFFFD + " end", kFFFD}, {}},
      {"valid multibyte untouched", R"(printf '\303\251\360\237\230\200\n')", {"\xC3\xA9\xF0\x9F\x98\x80"}, {}},
      {"surrogate encoding refused", R"(printf '\355\240\200\n')", {kFFFD + kFFFD + kFFFD}, {}},
      {"nothing at all", "true", {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_shared<Collected>();
    auto spec = sh(tc.script);
    collect(spec, c);
    auto proc = core::spawn(std::move(spec));
    ASSERT_TRUE(proc) << proc.error();
    // wait_with_output waits for the exit and for both readers, so all lines are in before the
    // lock is taken.
    ASSERT_TRUE(proc->wait_with_output(10s));
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->out, tc.out);
    EXPECT_EQ(c->err, tc.err);
  }
}

TEST(ProcessLines, ManyLinesAcrossReadBoundariesArriveInOrder) {
  auto c = std::make_shared<Collected>();
  // About 289 KB of short lines, far more than one pipe read, so many lines span read boundaries
  // and order has to survive the joins.
  auto spec = sh("seq 1 50000");
  collect(spec, c);
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc) << proc.error();
  ASSERT_TRUE(proc->wait_with_output(30s));
  std::lock_guard lock(c->mu);
  ASSERT_EQ(c->out.size(), 50000u);
  for (std::size_t i = 0; i < c->out.size(); ++i) ASSERT_EQ(c->out[i], std::to_string(i + 1));
}

// An over-long line is handed over once, cut at a character boundary with a
// note of the bytes left out (its CR not counted); the rest is dropped.
TEST(ProcessLines, OverlongLineIsCutOnceWithoutBreakingCharacters) {
  const std::string e = "\xC3\xA9";
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
  };
  // In the first case the limit of 5 keeps two é (4 bytes), because a third would end at byte 6
  // and taking byte 5 alone would split it; 15 - 4 = 11 bytes are noted. In the CR case
  // "abcdefgh\r" keeps abcde and notes 3, not counting the CR, while "abcde" at exactly 5 bytes
  // passes whole. "abcdefghijkl" without an LF notes 12 - 5 = 7.
  const std::vector<Case> cases = {
      // Six two-byte characters, then "abc": 15 bytes with a limit of 5.
      {"characters", R"(printf '\303\251\303\251\303\251\303\251\303\251\303\251abc\nnext\n')",
       {e + e + " [cut: 11 more bytes]", "next"}},
      {"CR before the LF", R"(printf 'abcdefgh\r\nabc\r\nabcde\r\n')", {"abcde [cut: 3 more bytes]", "abc", "abcde"}},
      {"last line without LF", R"(printf 'short\nabcdefghijkl')", {"short", "abcde [cut: 7 more bytes]"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_shared<Collected>();
    auto spec = sh(tc.script);
    collect(spec, c);
    spec.max_line_bytes = 5;
    auto proc = core::spawn(std::move(spec));
    ASSERT_TRUE(proc) << proc.error();
    ASSERT_TRUE(proc->wait_with_output(10s));
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->out, tc.lines);
  }
}

// 24 MiB without a line end: one line of the default size, not hundreds of pieces.
TEST(ProcessLines, EndlessLineIsOneLine) {
  auto c = std::make_shared<Collected>();
  auto spec = sh(R"(head -c 25165824 /dev/zero | tr '\0' x; printf '\nnext\n')");
  collect(spec, c);
  // The default limit is read before spec is moved into spawn, so the expected text can be built
  // from it.
  const std::size_t limit = spec.max_line_bytes;
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc) << proc.error();
  ASSERT_TRUE(proc->wait_with_output(60s));
  std::lock_guard lock(c->mu);
  ASSERT_EQ(c->out.size(), 2u);
  EXPECT_EQ(c->out[0], std::string(limit, 'x') + fmt::format(" [cut: {} more bytes]", 25165824 - limit));
  EXPECT_EQ(c->out[1], "next");
}

// Pieces: a whole line, or a cut line's kept part and then its note.
TEST(ProcessLines, PiecesAreWholeLinesOrACutLineAndItsNote) {
  // A cut line arrives as its kept part with ends_line false, then its note with true. The
  // unterminated "last" still arrives with true at end of stream.
  auto spec = sh(R"(printf 'abcdefghijkl\nshort\nlast')");
  spec.stdout_mode = core::OutputMode::Lines;
  spec.max_line_bytes = 5;
  auto pieces = std::make_shared<std::vector<std::pair<std::string, bool>>>();
  auto mu = std::make_shared<std::mutex>();
  // Only on_line_piece is set here. The vector and mutex are shared_ptrs, so the callback can
  // safely outlive this scope.
  spec.on_line_piece = [pieces, mu](core::OutputStream, std::string text, bool ends_line) {
    std::lock_guard lock(*mu);
    pieces->emplace_back(std::move(text), ends_line);
  };
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc) << proc.error();
  ASSERT_TRUE(proc->wait_with_output(10s));
  std::lock_guard lock(*mu);
  EXPECT_EQ(*pieces, (std::vector<std::pair<std::string, bool>>{
                         {"abcde", false}, {" [cut: 7 more bytes]", true}, {"short", true}, {"last", true}}));
}

TEST(ProcessExit, CodesSignalsAndTheirDescriptions) {
  struct Case {
    const char* script;
    core::ExitStatus status;
    const char* text;
  };
  // kill $$ makes sh signal itself, so the status carries a signal and no code, and describe names
  // both the number and the signal.
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}, "exit code: 0"},
      {"exit 3", {3, std::nullopt}, "exit code: 3"},
      {"exit 255", {255, std::nullopt}, "exit code: 255"},
      {"kill -KILL $$", {std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", {std::nullopt, SIGTERM}, "signal: 15 (SIGTERM)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    auto c = std::make_shared<Collected>();
    auto spec = sh(tc.script);
    collect(spec, c);
    auto proc = core::spawn(std::move(spec));
    ASSERT_TRUE(proc) << proc.error();
    auto st = proc->wait();
    EXPECT_EQ(st, tc.status);
    EXPECT_EQ(st.describe(), tc.text);
    EXPECT_EQ(st.success(), tc.status.code == 0);
    // After wait, try_wait returns the same stored status again.
    EXPECT_EQ(proc->try_wait(), st);
    // on_exit is delivered separately from wait, and its status must match.
    ASSERT_TRUE(wait_exit_event(*c));
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->exit, st);
  }
  // An ExitStatus with neither a code nor a signal has its own description.
  EXPECT_EQ(core::ExitStatus{}.describe(), "unknown exit status");
}

TEST(ProcessExit, ExitEventComesOnceAfterTheLastLines) {
  auto c = std::make_shared<Collected>();
  // "printf c" has no LF, so it is the third line, flushed at end of stream. lines_at_exit must
  // count it, showing that exit is reported after it.
  auto spec = sh("echo a; echo b >&2; printf c; exit 7");
  collect(spec, c);
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc) << proc.error();
  ASSERT_TRUE(wait_exit_event(*c));
  // A short pause gives any duplicate exit event time to arrive before exit_calls is checked.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(c->mu);
  EXPECT_EQ(c->exit->code, 7);
  EXPECT_EQ(c->lines_at_exit, 3u);
  EXPECT_EQ(c->exit_calls, 1);
}

TEST(ProcessStart, FailureNamesTheProgramAndTheSystemError) {
  auto dir = temp_dir("proc-start");
  // The file has a shebang but mode 0644, so starting it fails with "Permission denied".
  auto not_exec = dir / "plain.txt";
  { std::ofstream(not_exec) << "#!/bin/sh\n"; }
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    std::string program;
    std::optional<fs::path> cwd;
    std::string error;
  };
  // A missing working folder and one that is a plain file each name the folder in the message, and
  // an empty program is refused with its own text.
  const Case cases[] = {
      {"/nonexistent/java", {}, "failed to start /nonexistent/java: No such file or directory"},
      {"java-that-is-not-installed", {}, "failed to start java-that-is-not-installed: No such file or directory"},
      {not_exec.string(), {}, "failed to start " + not_exec.string() + ": Permission denied"},
      {"sh", dir / "missing", "failed to start sh: working folder " + (dir / "missing").string() +
                                   ": No such file or directory"},
      {"sh", not_exec, "failed to start sh: working folder " + not_exec.string() + ": Not a directory"},
      {"", {}, "failed to start : no program given"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.program);
    core::ProcessSpec spec;
    spec.program = tc.program;
    spec.working_dir = tc.cwd;
    auto proc = core::spawn(spec);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error(), tc.error);

    // run_to_completion must report the same message, with kind Start.
    auto run = core::run_to_completion(spec, 5s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, core::RunError::Kind::Start);
    EXPECT_EQ(run.error().message, tc.error);
  }
  fs::remove_all(dir);
}

// A bare name is found in PATH's absolute folders only: a program in the
// working folder is never started through an empty or relative entry.
TEST(ProcessStart, ABareNameSkipsEmptyAndRelativePathEntries) {
  // Copies sit in the working folder and in its bin subfolder, both reachable only through empty,
  // "." or relative PATH entries, while tools is reached by an absolute entry.
  auto dir = temp_dir("proc-path");
  fs::create_directories(dir / "here" / "bin");
  fs::create_directories(dir / "tools");
  auto put = [](const fs::path& p, const std::string& says) {
    std::ofstream(p) << "#!/bin/sh\necho " << says << "\n";
    ::chmod(p.c_str(), 0755);
  };
  put(dir / "here" / "planted-tool", "planted");
  put(dir / "here" / "bin" / "planted-tool", "planted");
  put(dir / "tools" / "planted-tool", "tool");

  // PATH and the current folder are saved here and restored after the cases.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path saved_dir = fs::current_path();
  fs::current_path(dir / "here");
  struct Case {
    std::string path;
    std::optional<std::string> out;  // none: not found
  };
  // The first PATH has only empty, dot and relative entries, so nothing is found. The second adds
  // tools by absolute path, so only that copy runs and prints "tool".
  const Case cases[] = {
      {"::.:bin:./bin", std::nullopt},
      {":.:bin:" + (dir / "tools").string() + ":", "tool\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    core::ProcessSpec spec;
    spec.program = "planted-tool";
    auto run = core::run_to_completion(spec, 10s);
    if (!c.out) {
      ASSERT_FALSE(run) << run->stdout_text;
      EXPECT_EQ(run.error().message, "failed to start planted-tool: No such file or directory");
    } else {
      ASSERT_TRUE(run) << run.error().message;
      EXPECT_EQ(run->stdout_text, *c.out);
    }
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  fs::current_path(saved_dir);
  fs::remove_all(dir);
}

TEST(ProcessStart, EnvironmentAndWorkingFolder) {
  auto dir = temp_dir("proc-env");
  ::setenv("PROC_TEST_DROPPED", "x", 1);
  ::setenv("PROC_TEST_REPLACED", "old", 1);
  // ${VAR-unset} tells an unset variable from an empty one, $# and $1 count arguments after $0,
  // and the odd argument is echoed literally, so $(shell) is never run.
  auto spec = sh(R"(echo "${PROC_TEST_DROPPED-unset}|$PROC_TEST_REPLACED|$PROC_TEST_NEW|$(pwd)|$#|$1")");
  // The first extra argument becomes $0 of sh -c, so the script sees $# as 1.
  spec.args.push_back("argv0");
  spec.args.push_back("an argument; with $(shell) chars");
  spec.env_remove = {"PROC_TEST_DROPPED"};
  spec.env_set = {{"PROC_TEST_REPLACED", "new"}, {"PROC_TEST_NEW", "a b"}};
  spec.working_dir = dir;
  auto run = core::run_to_completion(spec, 10s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_text,
            "unset|new|a b|" + fs::canonical(dir).string() + "|1|an argument; with $(shell) chars\n");
  ::unsetenv("PROC_TEST_DROPPED");
  ::unsetenv("PROC_TEST_REPLACED");
  fs::remove_all(dir);
}

TEST(ProcessStart, ChildSeesOnlyStdinOutErr) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  core::ProcessSpec spec;
  spec.program = "sleep";
  spec.args = {"5"};
  spec.kill_on_drop = true;
  auto proc = core::spawn(spec);
  ::close(leaky);
  ASSERT_TRUE(proc) << proc.error();

  // The child may briefly open files of its own while starting (locale data),
  // so look until it settles; a leaked descriptor never goes away.
  const std::set<std::string> expected{"0", "1", "2"};
  std::set<std::string> fds;
  // Up to 100 tries 20 ms apart, about 2 s in all.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fds.clear();
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(proc->pid()) + "/fd")) {
      fds.insert(e.path().filename().string());
    }
    if (fds == expected) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fds, expected);
  // With no input given, the child's stdin is /dev/null.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(proc->pid()) + "/fd/0"), "/dev/null");
  EXPECT_TRUE(proc->kill());
  EXPECT_EQ(proc->wait().signal, SIGKILL);
}

TEST(ProcessRun, CapturesBothStreamsAndTheStatus) {
  // The invalid \377 becomes U+FFFD in captured text too, and stderr without an LF is kept as it
  // is.
  auto run = core::run_to_completion(sh(R"(printf 'x\377y\n'; printf 'warn' >&2; exit 4)"), 10s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->status.code, 4);
  EXPECT_EQ(run->stdout_text, "x" + kFFFD + "y\n");
  EXPECT_EQ(run->stderr_text, "warn");
}

TEST(ProcessRun, TimeOutKillsAndReapsTheChild) {
  auto dir = temp_dir("proc-timeout");
  auto pid_file = dir / "pid";
  auto started = std::chrono::steady_clock::now();
  // exec makes sleep take over the shell's pid, so the recorded pid is the process the timeout
  // must kill.
  auto run = core::run_to_completion(sh("echo $$ > " + pid_file.string() + "; exec sleep 30"), 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, core::RunError::Kind::TimedOut);
  EXPECT_EQ(run.error().message, "timed out");
  EXPECT_LT(took, 10s);
  pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  // Our own child: an unreaped zombie would still answer signal 0.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  fs::remove_all(dir);
}

TEST(ProcessRun, TimeOutAlsoKillsADescendantThatHoldsThePipes) {
  auto dir = temp_dir("proc-descendant");
  auto pid_file = dir / "pid";
  // The shell exits at once; the background sleep keeps stdout open.
  auto started = std::chrono::steady_clock::now();
  // $! is the background sleep's pid, a grandchild, so alive checks /proc rather than kill with
  // signal 0; once orphaned, its zombie may wait for init.
  auto run = core::run_to_completion(sh("sleep 30 & echo $! > " + pid_file.string()), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "timed out");
  pid_t sleeper = read_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
  fs::remove_all(dir);
}

TEST(ProcessKill, GroupKillReachesGrandchildren) {
  auto c = std::make_shared<Collected>();
  // Each background sleep prints its pid, and wait keeps the shell running until it is killed.
  auto spec = sh("sleep 30 & echo $!; sleep 30 & echo $!; wait");
  collect(spec, c);
  // With its own process group, kill reaches the sleepers as well as the shell.
  spec.new_process_group = true;
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc) << proc.error();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(c->mu);
    return c->out.size() == 2;
  }));
  std::vector<pid_t> sleepers;
  {
    std::lock_guard lock(c->mu);
    for (auto& s : c->out) sleepers.push_back(std::stoi(s));
  }
  // Before the kill the shell is still running, since wait blocks on the sleepers.
  EXPECT_EQ(proc->try_wait(), std::nullopt);
  EXPECT_TRUE(proc->kill());
  EXPECT_EQ(proc->wait().signal, SIGKILL);
  for (pid_t p : sleepers) EXPECT_TRUE(eventually([&] { return !alive(p); })) << p;
  // The pipes close once every member is gone, so the output ends too.
  EXPECT_TRUE(proc->wait_output(10s));
}

TEST(ProcessKill, DroppedHandleKillsOnlyWhenAsked) {
  // kill_on_drop: the child dies with the handle and is still reaped.
  auto c = std::make_shared<Collected>();
  auto spec = sh("exec sleep 30");
  collect(spec, c);
  spec.kill_on_drop = true;
  // The handle is destroyed at the end of the block below; the exit event must still arrive
  // afterwards.
  pid_t pid;
  {
    auto proc = core::spawn(spec);
    ASSERT_TRUE(proc) << proc.error();
    pid = proc->pid();
  }
  ASSERT_TRUE(wait_exit_event(*c));
  EXPECT_EQ(c->exit->signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));

  // Without it the child runs to its own end, and its exit is still reported.
  auto c2 = std::make_shared<Collected>();
  auto spec2 = sh("sleep 0.2; echo done; exit 5");
  collect(spec2, c2);
  { ASSERT_TRUE(core::spawn(spec2)); }
  ASSERT_TRUE(wait_exit_event(*c2));
  std::lock_guard lock(c2->mu);
  EXPECT_EQ(c2->exit->code, 5);
  EXPECT_EQ(c2->out, std::vector<std::string>{"done"});
}

TEST(ProcessOutput, StopReadingEndsReadersWhileADescendantHoldsThePipe) {
  auto dir = temp_dir("proc-stop");
  auto pid_file = dir / "pid";
  auto c = std::make_shared<Collected>();
  auto spec = sh("sleep 30 & echo $! > " + pid_file.string() + "; echo bye");
  collect(spec, c);
  // exit_event_grace lets the exit event go out after 100 ms even though the background sleep
  // keeps stdout open.
  spec.exit_event_grace = 100ms;
  auto proc = core::spawn(std::move(spec));
  ASSERT_TRUE(proc) << proc.error();
  EXPECT_EQ(proc->wait().code, 0);
  // The exit event does not wait for the held pipe longer than the grace.
  ASSERT_TRUE(wait_exit_event(*c, 5s));
  // The readers are still blocked on the pipe the sleeper holds, until stop_reading ends them.
  EXPECT_FALSE(proc->wait_output(100ms));
  proc->stop_reading();
  EXPECT_TRUE(proc->wait_output(5s));
  {
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->out, std::vector<std::string>{"bye"});
  }
  ::kill(read_pid(pid_file), SIGKILL);
  fs::remove_all(dir);
}

TEST(ProcessOutput, CaptureKeepsTheNewestBytesBeyondItsLimit) {
  // The newest 16 bytes are "8\n999\n1000\ntail\n" (2 + 4 + 5 + 5), so the kept text begins in the
  // middle of "998".
  auto spec = sh("seq 1 1000; echo tail");
  spec.max_capture_bytes = 16;
  spec.stderr_mode = core::OutputMode::Discard;
  auto proc = core::spawn(spec);
  ASSERT_TRUE(proc) << proc.error();
  ASSERT_TRUE(proc->wait_with_output(10s));
  auto out = proc->take_output();
  EXPECT_EQ(out.stdout_text, "8\n999\n1000\ntail\n");
  EXPECT_TRUE(out.stdout_truncated);
  EXPECT_FALSE(out.stderr_truncated);
}

}  // namespace
