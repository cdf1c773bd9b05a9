// Prints what the launch code decides about metadata files, as JSON, so that
// tests in other languages can compare it with independent implementations:
//
//   launch-dump rules <windows|linux> <cases.json>   one verdict per rule list
//   launch-dump version|neoforge|fabric <windows|linux> <file.json>
//                                                    library verdicts, Maven paths, ruled-argument verdicts
//   launch-dump uuid <names.txt>                     one offline UUID per line of names
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "launch/install_plan.hpp"
#include "launch/offline_uuid.hpp"
#include "launch/records_json.hpp"
#include "launch/rules.hpp"

namespace {

using nlohmann::ordered_json;

// Every error path prints one line on stderr and exits with code 2.
int fail(const std::string& message) {
  std::cerr << "launch-dump: " << message << "\n";
  return 2;
}

// A name that launch::maven_path cannot turn into a path becomes JSON null rather than an error,
// so one odd library name does not stop the dump.
ordered_json maven_path_json(std::string_view name) {
  auto path = launch::maven_path(name);
  return path ? ordered_json(*path) : ordered_json(nullptr);
}

// The verdict uses the same enabled features the output lists under "features", so a reader can
// reproduce it.
ordered_json library_json(const launch::Library& lib, const launch::HostPlatform& host) {
  return {{"name", lib.name},
          {"allowed", launch::rules_allow(lib.rules, launch::enabled_features(), host)},
          {"mavenPath", maven_path_json(lib.name)}};
}

// null for a plain argument, the verdict for a ruled one.
ordered_json args_json(const std::vector<launch::Arg>& args, const launch::HostPlatform& host) {
  // There is one entry per argument, in the original order, so indexes line up with the parsed
  // game or jvm list.
  ordered_json out = ordered_json::array();
  for (const auto& arg : args) {
    if (const auto* ruled = std::get_if<launch::RuledArg>(&arg)) {
      out.push_back(launch::rules_allow(ruled->rules, launch::enabled_features(), host));
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

template <class Profile>
ordered_json document_json(const Profile& doc, const launch::HostPlatform& host) {
  ordered_json out = ordered_json::object();
  ordered_json libs = ordered_json::array();
  for (const auto& lib : doc.libraries) {
    // Fabric libraries are not judged by rules here: each is reported as allowed. The other
    // document types go through their rules.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(lib)>, launch::FabricLibrary>) {
      libs.push_back({{"name", lib.name}, {"allowed", true}, {"mavenPath", maven_path_json(lib.name)}});
    } else {
      libs.push_back(library_json(lib, host));
    }
  }
  out["libraries"] = std::move(libs);
  // Without an arguments block, the "game" and "jvm" keys are left out rather than written as
  // empty lists.
  if (doc.arguments) {
    out["game"] = args_json(doc.arguments->game, host);
    out["jvm"] = args_json(doc.arguments->jvm, host);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // args leaves out the program name, so args[0] is the mode.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "uuid") {
    auto text = core::read_file(args[1]);
    if (!text) return fail(text.error().message);
    std::string_view rest = *text;
    // Lines are split on '\n' only. A trailing newline adds no extra name, but an empty line in
    // the middle yields an empty name, and "a\r\n" passes "a\r". For "a\nb" two UUIDs are printed,
    // and the loop ends on the npos case.
    while (!rest.empty()) {
      auto end = rest.find('\n');
      std::cout << launch::offline_player_uuid(rest.substr(0, end)) << "\n";
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return 0;
  }
  if (args.size() != 3) return fail("usage: launch-dump rules|version|neoforge|fabric windows|linux FILE");
  // Any host text other than windows or linux leaves host null, which fails just below.
  const launch::HostPlatform* host = args[1] == "windows" ? &launch::kWindowsHost
                                     : args[1] == "linux" ? &launch::kLinuxHost
                                                          : nullptr;
  if (!host) return fail("unknown host " + args[1]);
  auto text = core::read_file(args[2]);
  if (!text) return fail(text.error().message);

  // ordered_json keeps insertion order, so host and features print before the mode's own keys.
  ordered_json out = ordered_json::object();
  out["host"] = host->rule_os_name;
  out["features"] = launch::enabled_features();
  if (args[0] == "rules") {
    auto cases = core::json::decode<std::vector<std::vector<launch::Rule>>>(*text);
    if (!cases) return fail(cases.error());
    ordered_json verdicts = ordered_json::array();
    // One boolean per rule list, in the order the lists appear in the file.
    for (const auto& rules : *cases) verdicts.push_back(launch::rules_allow(rules, launch::enabled_features(), *host));
    out["verdicts"] = std::move(verdicts);
  } else if (args[0] == "version") {
    auto doc = launch::parse_version_json(*text);
    if (!doc) return fail(doc.error());
    // update merges the document's keys into the output next to host and features.
    out.update(document_json(*doc, *host));
  } else if (args[0] == "neoforge") {
    auto doc = launch::parse_neoforge_profile(*text);
    if (!doc) return fail(doc.error());
    out.update(document_json(*doc, *host));
  } else if (args[0] == "fabric") {
    auto doc = launch::parse_fabric_profile(*text);
    if (!doc) return fail(doc.error());
    out.update(document_json(*doc, *host));
  } else {
    return fail("unknown mode " + args[0]);
  }
  // Two-space indented JSON, then exit code 0.
  std::cout << out.dump(2) << "\n";
  return 0;
}
