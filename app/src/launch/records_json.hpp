// How the game metadata records are read from JSON. Every record refuses
// the array form (no producer writes it) and reads keys exactly as listed;
// other keys are skipped.
#pragma once

#include "core/json.hpp"
#include "launch/records_args.hpp"
#include "launch/records_library.hpp"
#include "launch/records_loader.hpp"
#include "launch/records_version.hpp"

namespace core::json {

// versionRange lands in a raw JSON member, so any JSON shape is accepted here and only later use
// decides what matters.
template <>
struct Record<launch::OsRule> {
  static constexpr std::string_view name = "struct OsRule";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(optional("name", &launch::OsRule::name),
                                                 optional("arch", &launch::OsRule::arch),
                                                 optional("versionRange", &launch::OsRule::version_range));
};

template <>
struct Record<launch::Rule> {
  static constexpr std::string_view name = "struct Rule";
  static constexpr bool array_form = false;
  // action is the only required key; a rule with neither os nor features leaves both members
  // empty.
  static constexpr auto fields = std::make_tuple(required("action", &launch::Rule::action),
                                                 optional("os", &launch::Rule::os),
                                                 optional("features", &launch::Rule::features));
};

// A string, or an array of strings.
template <>
struct Decoder<launch::ArgValue> {
  static constexpr std::string_view name = "untagged enum ArgValue";
  // Decoded by hand in records_args.cpp rather than through a field list, since it tells a string
  // from an array by the node's kind.
  static std::expected<launch::ArgValue, Error> decode(const Node& node);
};

template <>
struct Record<launch::RuledArg> {
  static constexpr std::string_view name = "struct variant Arg::Ruled";
  static constexpr bool array_form = false;
  // Both keys are required, so an object missing rules or value fails, and inside an Arg that
  // becomes the generic untagged-enum error.
  static constexpr auto fields = std::make_tuple(required("rules", &launch::RuledArg::rules),
                                                 required("value", &launch::RuledArg::value));
};

// A plain string, or a ruled object; any failure inside the object is
// reported as the one untagged-enum text.
template <>
struct Decoder<launch::Arg> {
  static constexpr std::string_view name = "untagged enum Arg";
  static std::expected<launch::Arg, Error> decode(const Node& node);
};

template <>
struct Record<launch::Arguments> {
  static constexpr std::string_view name = "struct Arguments";
  static constexpr bool array_form = false;
  // Both lists take defaults, so an arguments object with only game still decodes, with an empty
  // jvm list.
  static constexpr auto fields = std::make_tuple(with_default("game", &launch::Arguments::game),
                                                 with_default("jvm", &launch::Arguments::jvm));
};

template <>
struct Record<launch::Artifact> {
  static constexpr std::string_view name = "struct Artifact";
  static constexpr bool array_form = false;
  // path, sha1 and url are required; only size falls back to its default when absent.
  static constexpr auto fields = std::make_tuple(
      required("path", &launch::Artifact::path), required("sha1", &launch::Artifact::sha1),
      with_default("size", &launch::Artifact::size), required("url", &launch::Artifact::url));
};

template <>
struct Record<launch::LibraryDownloads> {
  static constexpr std::string_view name = "struct LibraryDownloads";
  static constexpr bool array_form = false;
  // artifact is optional, so a downloads object holding only other keys decodes with no artifact.
  static constexpr auto fields = std::make_tuple(optional("artifact", &launch::LibraryDownloads::artifact));
};

template <>
struct Record<launch::Library> {
  static constexpr std::string_view name = "struct Library";
  static constexpr bool array_form = false;
  // Only name is required; rules defaults to an empty list and downloads and natives may be
  // absent.
  static constexpr auto fields = std::make_tuple(
      required("name", &launch::Library::name), optional("downloads", &launch::Library::downloads),
      with_default("rules", &launch::Library::rules), optional("natives", &launch::Library::natives));
};

template <>
struct Record<launch::AssetObject> {
  static constexpr std::string_view name = "struct AssetObject";
  static constexpr bool array_form = false;
  // hash is required and size takes its default when absent.
  static constexpr auto fields = std::make_tuple(required("hash", &launch::AssetObject::hash),
                                                 with_default("size", &launch::AssetObject::size));
};

template <>
struct Record<launch::AssetIndex> {
  static constexpr std::string_view name = "struct AssetIndex";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(required("objects", &launch::AssetIndex::objects));
};

template <>
struct Record<launch::VersionManifestEntry> {
  static constexpr std::string_view name = "struct VersionManifestEntry";
  static constexpr bool array_form = false;
  // sha1 takes its default, so an entry without it decodes; id and url cannot be missing.
  static constexpr auto fields = std::make_tuple(required("id", &launch::VersionManifestEntry::id),
                                                 required("url", &launch::VersionManifestEntry::url),
                                                 with_default("sha1", &launch::VersionManifestEntry::sha1));
};

template <>
struct Record<launch::VersionManifest> {
  static constexpr std::string_view name = "struct VersionManifest";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(required("versions", &launch::VersionManifest::versions));
};

template <>
struct Record<launch::AssetIndexRef> {
  static constexpr std::string_view name = "struct AssetIndexRef";
  static constexpr bool array_form = false;
  // Same shape as Artifact but keyed by id instead of path.
  static constexpr auto fields = std::make_tuple(
      required("id", &launch::AssetIndexRef::id), required("sha1", &launch::AssetIndexRef::sha1),
      with_default("size", &launch::AssetIndexRef::size), required("url", &launch::AssetIndexRef::url));
};

template <>
struct Record<launch::JavaVersion> {
  static constexpr std::string_view name = "struct JavaVersion";
  static constexpr bool array_form = false;
  // majorVersion is the only key read; other keys of javaVersion are skipped.
  static constexpr auto fields = std::make_tuple(required("majorVersion", &launch::JavaVersion::major_version));
};

template <>
struct Record<launch::VersionJson> {
  static constexpr std::string_view name = "struct VersionJson";
  static constexpr bool array_form = false;
  // id, mainClass and assetIndex are required; libraries take a default and arguments and
  // javaVersion may be absent.
  static constexpr auto fields = std::make_tuple(
      required("id", &launch::VersionJson::id), required("mainClass", &launch::VersionJson::main_class),
      required("assetIndex", &launch::VersionJson::asset_index),
      with_default("libraries", &launch::VersionJson::libraries),
      optional("arguments", &launch::VersionJson::arguments),
      optional("javaVersion", &launch::VersionJson::java_version));
};

template <>
struct Record<launch::FabricLibrary> {
  static constexpr std::string_view name = "struct FabricLibrary";
  static constexpr bool array_form = false;
  // Only name is required; url and sha1 are optional, so a Fabric library may decode with no
  // download source.
  static constexpr auto fields = std::make_tuple(
      required("name", &launch::FabricLibrary::name), optional("url", &launch::FabricLibrary::url),
      optional("sha1", &launch::FabricLibrary::sha1), with_default("size", &launch::FabricLibrary::size));
};

template <>
struct Record<launch::FabricProfile> {
  static constexpr std::string_view name = "struct FabricProfile";
  static constexpr bool array_form = false;
  // No id key, unlike the NeoForge profile; inheritsFrom takes its default, so a profile without
  // it decodes.
  static constexpr auto fields = std::make_tuple(
      with_default("inheritsFrom", &launch::FabricProfile::inherits_from),
      required("mainClass", &launch::FabricProfile::main_class),
      with_default("libraries", &launch::FabricProfile::libraries),
      optional("arguments", &launch::FabricProfile::arguments));
};

template <>
struct Record<launch::NeoForgeProfile> {
  static constexpr std::string_view name = "struct NeoForgeProfile";
  static constexpr bool array_form = false;
  // id and mainClass are required; inheritsFrom takes its default, and load_neoforge_profile
  // compares it with the pinned game version, so a profile without it decodes but is refused
  // unless the pin equals that default.
  static constexpr auto fields = std::make_tuple(
      required("id", &launch::NeoForgeProfile::id),
      with_default("inheritsFrom", &launch::NeoForgeProfile::inherits_from),
      required("mainClass", &launch::NeoForgeProfile::main_class),
      with_default("libraries", &launch::NeoForgeProfile::libraries),
      optional("arguments", &launch::NeoForgeProfile::arguments));
};

}  // namespace core::json
