// Shared pieces of the hardware, graphics and memory tests: scripted system
// facts, small file helpers and Python as an independent JSON/TOML writer
// and reader.
#pragma once

#include "provision/text_file_support.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#include "platform/system_facts.hpp"
#include "provision/hardware.hpp"

namespace provision::testing {

// Answers from fixed lines and counts the adapter queries (the slow one).
class FakeFacts final : public platform::SystemFacts {
 public:
  std::vector<std::string> memory_lines;
  std::vector<std::string> adapter_lines;
  std::uint32_t cpus = 8;
  int adapter_queries = 0;

  FakeFacts() = default;
  FakeFacts(std::optional<std::uint64_t> ram_mb, std::uint32_t cpu, std::vector<std::string> adapters = {})
      : adapter_lines(std::move(adapters)), cpus(cpu) {
    set_ram(ram_mb);
  }

  void set_ram(std::optional<std::uint64_t> ram_mb) {
    memory_lines.clear();
    if (ram_mb) memory_lines.push_back(std::to_string(*ram_mb));
  }

  std::vector<std::string> lines(platform::FactQuery query) override {
    switch (query) {
      case platform::FactQuery::TotalMemoryMb: return memory_lines;
      case platform::FactQuery::VideoAdapters: ++adapter_queries; return adapter_lines;
      default: return {};
    }
  }
  std::uint32_t logical_processors() override { return cpus; }
};

inline MachineEnv env_in(const std::filesystem::path& dir, platform::SystemFacts& facts,
                         const core::Clock& clock = core::real_clock()) {
  return MachineEnv{dir, &facts, &clock};
}

inline MachineEnv env_without_folder(platform::SystemFacts& facts, std::string reason = "no home folder") {
  return MachineEnv{std::unexpected(std::move(reason)), &facts, &core::real_clock()};
}

// Runs a Python snippet with the arguments in sys.argv[1:]; its standard
// output, or the failure text.
inline std::string python(const std::string& script, std::vector<std::string> args = {}) {
  core::ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-c", script};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto done = core::run_to_completion(std::move(spec), std::chrono::seconds(30));
  if (!done) return "python did not run: " + done.error().message;
  if (!done->status.success()) return "python failed: " + done->stderr_text;
  return done->stdout_text;
}

// What Python's json module writes for a JSON value given as compact text,
// pretty-printed with two-space indentation (the settings files' format).
inline std::string python_pretty_json(const std::string& compact) {
  return python(
      "import json,sys\n"
      "sys.stdout.write(json.dumps(json.loads(sys.argv[1]), indent=2, ensure_ascii=False))",
      {compact});
}

// The same for several values in one Python run.
inline std::vector<std::string> python_pretty_jsons(const std::vector<std::string>& compact) {
  std::string out = python(
      "import json,sys\n"
      "sys.stdout.write('\\0'.join(json.dumps(json.loads(a), indent=2, ensure_ascii=False) for a in sys.argv[1:]))",
      compact);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1) {
    parts.push_back(out.substr(start, nul - start));
  }
  parts.push_back(out.substr(start));
  return parts;
}

}  // namespace provision::testing
