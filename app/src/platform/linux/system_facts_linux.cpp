/*
 * Gathers operating-system, processor, memory and video-adapter facts for the SystemFacts
 * interface by reading text files below a configurable root, and by running lspci for PCI adapter
 * names. Each query in lines() calls one private helper, which reads its files and parses them
 * with the shared small parsers above the class. A fact that cannot be found gives no line rather
 * than an error. Adapters are PCI display-class devices sorted by slot, or else DRM cards that
 * have a driver. Nothing but the options is kept, so every call reads the files again.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/process.hpp"
#include "platform/system_facts.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Returns a view into `s`, so it must not outlive that string; empty or all-whitespace input gives
// an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Small text files under /proc and /sys report a size of 0 or 4096 whatever
// they hold, so they are read as streams.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// The pieces are views into `text`; "a\n\nb\n" gives "a", "" and "b", with no empty piece after a
// final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// One value of an os-release file: plain, or quoted with shell-style escapes.
std::string os_release_value(std::string_view raw) {
  raw = trim(raw);
  // Unquotes only when there are at least two characters and the first and last are the same
  // quote; a lone or mismatched quote falls through and the value is kept as written.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Inside double quotes a backslash is dropped and the next character is kept as it is, so
      // "a\"b" gives a"b; a trailing backslash stays, and single quotes keep every backslash.
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out.push_back(raw[i]);
    }
    return out;
  }
  return std::string(raw);
}

std::optional<std::string> os_release_field(std::string_view text, std::string_view key) {
  for (auto line : split_lines(text)) {
    line = trim(line);
    // The key must start the line and be followed directly by '=', so "NAME" matches neither
    // "PRETTY_NAME=x" nor "NAME = x".
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string value = os_release_value(line.substr(key.size() + 1));
      // A blank value does not end the search; a later line with the same key may still supply
      // one.
      if (!trim(value).empty()) return value;
    }
  }
  return std::nullopt;
}

// "key<tabs>: value" lines of /proc/cpuinfo and /proc/meminfo.
std::optional<std::string_view> colon_field(std::string_view text, std::string_view key) {
  for (auto line : split_lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits the line, so values may contain colons; the first matching line
    // wins, which in cpuinfo is the first processor.
    if (trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Windows rounds the MiB figure half to even ([math]::Round on a double).
std::uint64_t kib_to_mib_rounded(std::uint64_t kib) {
  // 1536 KiB gives whole 1 and rest 512, and 1 is odd, so the result is 2; 2560 KiB gives whole 2
  // and rest 512, and 2 is even, so it stays 2; 1537 KiB gives 2.
  std::uint64_t whole = kib / 1024, rest = kib % 1024;
  if (rest > 512 || (rest == 512 && whole % 2 == 1)) ++whole;
  return whole;
}

struct Adapter {
  std::string slot;       // PCI address, empty for other devices
  std::string vendor_id;  // four hex digits
  std::string device_id;
  std::string driver;
  std::optional<std::uint64_t> vram_bytes;
};

// "0x030000\n" becomes "030000"; "10DE" becomes "10de", the case the vendor table uses.
std::string hex_id(std::string_view raw) {
  raw = trim(raw);
  if (raw.size() > 2 && raw[0] == '0' && (raw[1] == 'x' || raw[1] == 'X')) raw.remove_prefix(2);
  std::string out(raw);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A missing file or key gives an empty string, which the adapter code treats as no driver.
std::string uevent_field(const fs::path& uevent, std::string_view key) {
  auto text = read_text(uevent);
  if (!text) return {};
  for (auto line : split_lines(*text)) {
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
      return std::string(trim(line.substr(key.size() + 1)));
  }
  return {};
}

// Expects the lowercase ids made by hex_id; an unknown id gives "PCI".
std::string vendor_word(std::string_view vendor_id) {
  static const std::map<std::string_view, std::string_view> kVendors{
      {"8086", "Intel"},      {"10de", "NVIDIA"},       {"1002", "AMD"},     {"1af4", "Red Hat Virtio"},
      {"1b36", "Red Hat"},    {"15ad", "VMware SVGA"},  {"80ee", "VirtualBox"}, {"1234", "QEMU"},
      {"102b", "Matrox"},     {"1a03", "ASPEED"},       {"1414", "Microsoft"},
  };
  auto it = kVendors.find(vendor_id);
  return it == kVendors.end() ? std::string("PCI") : std::string(it->second);
}

// Parses "lspci -mm -D": slot, then quoted class, vendor and device names.
std::map<std::string, std::string> parse_lspci(std::string_view out) {
  std::map<std::string, std::string> names;
  for (auto line : split_lines(out)) {
    line = trim(line);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string slot(line.substr(0, sp));
    std::vector<std::string> quoted;
    std::string_view rest = line.substr(sp);
    while (true) {
      auto open = rest.find('"');
      if (open == std::string_view::npos) break;
      auto close = rest.find('"', open + 1);
      if (close == std::string_view::npos) break;
      quoted.emplace_back(rest.substr(open + 1, close - open - 1));
      rest.remove_prefix(close + 1);
    }
    // The three quoted fields are class, vendor and device; a line with fewer is skipped.
    if (quoted.size() < 3) continue;
    // The name is vendor then device, e.g. quoted "VGA compatible controller", "Acme", "X1" gives
    // "Acme X1".
    std::string name = quoted[1];
    if (!quoted[2].empty()) name += (name.empty() ? "" : " ") + quoted[2];
    // A slot whose vendor and device names are both empty is left out, so the caller uses its own
    // fallback name for it.
    if (!trim(name).empty()) names[slot] = std::string(trim(name));
  }
  return names;
}

// `argv` must not be empty, since at(0) throws; stderr is discarded, and no result or an
// unsuccessful status gives nullopt.
std::optional<std::string> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  core::ProcessSpec spec;
  spec.program = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stderr_mode = core::OutputMode::Discard;
  auto done = core::run_to_completion(std::move(spec), timeout);
  if (!done || !done->status.success()) return std::nullopt;
  return std::move(done->stdout_text);
}

class LinuxSystemFacts final : public SystemFacts {
 public:
  explicit LinuxSystemFacts(LinuxFactsOptions o) : o_(std::move(o)) {}

  std::vector<std::string> lines(FactQuery query) override {
    std::vector<std::string> out;
    switch (query) {
      case FactQuery::OperatingSystem:
        if (auto l = os_line()) out.push_back(*l);
        break;
      case FactQuery::ProcessorName:
        if (auto l = processor_line()) out.push_back(*l);
        break;
      case FactQuery::TotalMemoryMb:
        if (auto l = memory_line()) out.push_back(*l);
        break;
      case FactQuery::VideoAdapterNames:
      case FactQuery::VideoAdapters:
        // Both queries share one discovery; VideoAdapters lines are "name|bytes", or "name|" when
        // the memory size is unknown.
        for (const auto& [name, vram] : adapters()) {
          if (query == FactQuery::VideoAdapterNames)
            out.push_back(name);
          else
            out.push_back(vram ? fmt::format("{}|{}", name, *vram) : name + "|");
        }
        break;
    }
    return out;
  }

  std::uint32_t logical_processors() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; 1 is reported then, so callers never see zero.
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
  }

 private:
  // All paths are relative to o_.root, so the same code reads another tree when the root is
  // changed.
  fs::path at(std::string_view rel) const { return o_.root / rel; }

  std::optional<std::string> os_line() const {
    std::optional<std::string> name;
    // /etc is read before /usr/lib; the first file giving PRETTY_NAME, else NAME, ends the search.
    for (auto rel : {"etc/os-release", "usr/lib/os-release"}) {
      if (auto text = read_text(at(rel))) {
        name = os_release_field(*text, "PRETTY_NAME");
        if (!name) name = os_release_field(*text, "NAME");
        if (name) break;
      }
    }
    if (!name) {
      if (auto t = read_text(at("proc/sys/kernel/ostype")); t && !trim(*t).empty()) name = std::string(trim(*t));
    }
    std::string release;
    if (auto t = read_text(at("proc/sys/kernel/osrelease"))) release = std::string(trim(*t));
    // Either part may be empty, and trimming drops the extra space: with no name and release
    // "6.1.0" the line is "6.1.0".
    std::string line = fmt::format("{} {}", name.value_or(""), release);
    if (trim(line).empty()) return std::nullopt;
    return std::string(trim(line));
  }

  std::optional<std::string> processor_line() const {
    auto text = read_text(at("proc/cpuinfo"));
    if (!text) return std::nullopt;
    // x86 names the model; older ARM, MIPS and POWER kernels use other keys.
    for (auto key : {"model name", "Processor", "cpu model", "cpu"}) {
      if (auto v = colon_field(*text, key); v && !v->empty()) return std::string(*v);
    }
    return std::nullopt;
  }

  std::optional<std::string> memory_line() const {
    auto text = read_text(at("proc/meminfo"));
    if (!text) return std::nullopt;
    auto v = colon_field(*text, "MemTotal");
    if (!v) return std::nullopt;
    std::string_view num = *v;
    // "16318480 kB" becomes 16318480 KiB, which rounds to 15936 MiB.
    if (num.size() > 2 && num.substr(num.size() - 2) == "kB") num = trim(num.substr(0, num.size() - 2));
    auto kib = parse_whole_number(num);
    if (!kib) return std::nullopt;
    return fmt::format("{}", kib_to_mib_rounded(*kib));
  }

  std::vector<Adapter> find_adapters() const {
    std::vector<Adapter> found;
    std::error_code ec;
    // Display controllers are PCI class 0x03; they are listed even when no
    // driver is bound.
    for (const auto& entry : fs::directory_iterator(at("sys/bus/pci/devices"), ec)) {
      auto cls = read_text(entry.path() / "class");
      if (!cls || hex_id(*cls).substr(0, 2) != "03") continue;
      Adapter a;
      a.slot = entry.path().filename().string();
      a.vendor_id = hex_id(read_text(entry.path() / "vendor").value_or(""));
      a.device_id = hex_id(read_text(entry.path() / "device").value_or(""));
      a.driver = uevent_field(entry.path() / "uevent", "DRIVER");
      // Only some drivers provide this file; without it the size stays unknown.
      if (auto vram = read_text(entry.path() / "mem_info_vram_total")) a.vram_bytes = parse_whole_number(trim(*vram));
      found.push_back(std::move(a));
    }
    // Sorting by slot gives the same order whatever order the folder lists devices in.
    std::sort(found.begin(), found.end(), [](const Adapter& x, const Adapter& y) { return x.slot < y.slot; });
    if (!found.empty()) return found;

    // No PCI display controller (for example a system-on-chip): the DRM
    // cards name their drivers.
    std::vector<std::string> cards;
    for (const auto& entry : fs::directory_iterator(at("sys/class/drm"), ec)) {
      std::string name = entry.path().filename().string();
      // Only "card" followed by digits counts, so connector entries such as "card0-HDMI-A-1" are
      // skipped.
      if (name.size() > 4 && name.starts_with("card") &&
          std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c); }))
        cards.push_back(name);
    }
    std::sort(cards.begin(), cards.end());
    for (const auto& card : cards) {
      Adapter a;
      a.driver = uevent_field(at("sys/class/drm") / card / "device" / "uevent", "DRIVER");
      // Cards without a driver are left out; these adapters keep an empty slot.
      if (!a.driver.empty()) found.push_back(std::move(a));
    }
    return found;
  }

  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> adapters() const {
    std::vector<Adapter> found = find_adapters();
    std::map<std::string, std::string> names;
    // lspci runs only when some adapter has a PCI slot; run_command, when set, takes the place of
    // run_program.
    bool any_pci = std::any_of(found.begin(), found.end(), [](const Adapter& a) { return !a.slot.empty(); });
    if (any_pci) {
      std::vector<std::string> argv{o_.lspci, "-mm", "-D"};
      auto out = o_.run_command ? o_.run_command(argv, o_.command_timeout) : run_program(argv, o_.command_timeout);
      // When lspci fails, `names` stays empty and every PCI adapter is named from the vendor
      // table.
      if (out) names = parse_lspci(*out);
    }
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> out;
    for (const auto& a : found) {
      std::string name;
      if (a.slot.empty()) {
        // Adapters found through DRM have no ids, so their name comes from the driver alone.
        name = a.driver + " display adapter";
      } else if (auto it = names.find(a.slot); it != names.end()) {
        name = it->second;
      } else {
        // Vendor "10de" and device "1234" with no lspci name give "NVIDIA display adapter
        // [10de:1234]".
        name = fmt::format("{} display adapter [{}:{}]", vendor_word(a.vendor_id), a.vendor_id, a.device_id);
      }
      out.emplace_back(std::move(name), a.vram_bytes);
    }
    return out;
  }

  LinuxFactsOptions o_;
};

}  // namespace

std::unique_ptr<SystemFacts> make_linux_system_facts(LinuxFactsOptions options) {
  return std::make_unique<LinuxSystemFacts>(std::move(options));
}

// Uses default-constructed options.
std::unique_ptr<SystemFacts> make_system_facts() { return make_linux_system_facts(); }

}  // namespace platform
