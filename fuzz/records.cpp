// The game metadata records (version manifest, version JSON, loader
// profiles, asset index), the rules that pick arguments and libraries, and
// the file plans made from them. The first byte picks the record; the rest
// is the document.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "launch/install_plan.hpp"
#include "launch/records_loader.hpp"
#include "launch/records_version.hpp"
#include "launch/rules.hpp"

namespace {

namespace fs = std::filesystem;

// Each rule list and each library plan is judged once per host, so rules that name one operating
// system are taken both ways.
constexpr const launch::HostPlatform* kHosts[] = {&launch::kWindowsHost, &launch::kLinuxHost};

// Metadata names files, but every file must land inside its folder.
void check_inside(const fs::path& base, const fs::path& p) {
  // lexically_normal folds "..": "/libraries/a/../../etc/x" becomes "/etc/x", and its path
  // relative to "/libraries" is "../etc/x". An empty result means no relative path exists, and "."
  // means the base itself, not a file inside it.
  fs::path rel = p.lexically_normal().lexically_relative(base);
  FUZZ_CHECK(!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".");
}

// The results are dropped, so only a crash or a failed check during evaluation counts. Each host
// is tried with the enabled features and with none.
void judge(const std::vector<launch::Rule>& rules) {
  for (const auto* host : kHosts) {
    (void)launch::rules_allow(rules, launch::enabled_features(), *host);
    (void)launch::rules_allow(rules, {}, *host);
  }
}

void judge(const std::optional<launch::Arguments>& arguments) {
  // Absent arguments leave nothing to judge, and among present ones only ruled entries carry
  // rules.
  if (!arguments) return;
  for (const auto* list : {&arguments->game, &arguments->jvm})
    for (const auto& arg : *list)
      if (const auto* ruled = std::get_if<launch::RuledArg>(&arg)) judge(ruled->rules);
}

void judge(const std::vector<launch::Library>& libraries) {
  const fs::path base = "/libraries";
  for (const auto& library : libraries) judge(library.rules);
  for (const auto* host : kHosts) {
    auto plan = launch::plan_library_files(libraries, base, launch::enabled_features(), *host);
    // A host whose plan fails has no class path to check.
    if (!plan) continue;
    for (const auto& p : plan->classpath) check_inside(base, p);
  }
  (void)launch::retain_unshadowed_libraries(libraries, launch::collect_library_keys(libraries));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The selector byte picks one of five records by remainder: 7 % 5 == 2 picks the fabric profile
  // reader.
  switch (data[0] % 5) {
    case 0:
      (void)launch::parse_version_manifest(doc);
      break;
    case 1:
      if (auto v = launch::parse_version_json(doc)) {
        judge(v->libraries);
        judge(v->arguments);
      }
      break;
    case 2:
      if (auto p = launch::parse_fabric_profile(doc)) {
        judge(p->arguments);
        // These profile libraries are not planned; only their names go through the Maven
        // coordinate and path readers.
        for (const auto& library : p->libraries) {
          (void)launch::maven_group_artifact(library.name);
          (void)launch::maven_path(library.name);
        }
      }
      break;
    case 3:
      if (auto p = launch::parse_neoforge_profile(doc)) {
        judge(p->libraries);
        judge(p->arguments);
      }
      break;
    case 4:
      if (auto index = launch::parse_asset_index(doc)) {
        const fs::path base = "/assets";
        // Every download job's destination must stay under "/assets", however the index names its
        // objects.
        for (const auto& job : launch::asset_download_jobs(index->objects, base)) check_inside(base, job.dest);
      }
      break;
  }
  return 0;
}
