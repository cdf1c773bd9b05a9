/*
 * Tests the two loader profile readers, parse_fabric_profile and parse_neoforge_profile, against
 * tables of accepted and rejected documents, then checks the values and defaults they produce.
 * Both require mainClass and the second also requires id; inheritsFrom and libraries are optional
 * but fail when null, while a null arguments reads. Profile arguments go through the same
 * Arguments reader, so a bad element fails with the same untagged-enum text.
 */
#include "launch/records_loader.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace launch {
namespace {

using testing::check_cases;

// The text any argument element fails with when it matches neither the string nor the ruled form.
const std::string kArgText = "data did not match any variant of untagged enum Arg";

// These libraries take their own shape: url and sha1 may be null, size must be non-negative, and
// downloads or rules of any type are ignored, as is an integer id at the top level.
TEST(FabricProfileRecord, Table) {
  check_cases(parse_fabric_profile,
              {
                  {R"({"mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient"})", ""},
                  {R"({"id": 5, "inheritsFrom": "1.21.1", "mainClass": "m", "libraries": [], "arguments": null,
                      "releaseTime": "x", "type": "release"})",
                   ""},
                  {R"({"mainClass": "m", "libraries": [{"name": "g:a:1", "url": null, "sha1": null}]})", ""},
                  {R"({"inheritsFrom": "1.21.1"})", "missing field `mainClass`"},
                  {R"({"mainClass": "m", "inheritsFrom": null})", "invalid type: null, expected a string"},
                  {R"({"mainClass": "m", "libraries": null})", "invalid type: null, expected a sequence"},
                  {R"({"mainClass": "m", "libraries": [{"url": "u"}]})", "missing field `name`"},
                  {R"({"mainClass": "m", "libraries": [{"name": "g:a:1", "size": -1}]})", "invalid value: integer `-1`"},
                  {R"({"mainClass": "m", "libraries": [{"name": "g:a:1", "sha1": 1}]})", "invalid type: integer `1`"},
                  {R"({"mainClass": "m", "libraries": [{"name": "g:a:1", "downloads": 1, "rules": 2}]})", ""},
                  {R"({"mainClass": "m", "arguments": {"jvm": [1]}})", kArgText},
                  {R"({"mainClass": "m", "mainClass": "m"})", "duplicate field `mainClass`"},
                  {R"(["m"])", "invalid type: sequence, expected struct FabricProfile"},
              });
}

TEST(FabricProfileRecord, ReadsLibrariesAndDefaults) {
  auto p = parse_fabric_profile(R"({"mainClass": "m", "arguments": {"jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main "]},
      "libraries": [{"name": "net.fabricmc:fabric-loader:0.16.10", "url": "https://maven.test/", "sha1": "ab", "size": 5},
                    {"name": "org.ow2.asm:asm:9.7", "url": null}]})");
  ASSERT_TRUE(p) << p.error();
  // Absent inheritsFrom reads as empty text.
  EXPECT_EQ(p->inherits_from, "");
  ASSERT_EQ(p->libraries.size(), 2u);
  EXPECT_EQ(p->libraries[0].url, "https://maven.test/");
  EXPECT_EQ(p->libraries[0].sha1, "ab");
  EXPECT_EQ(p->libraries[0].size, 5u);
  // Null url and sha1 read as empty optionals, and a library without size reads 0.
  EXPECT_FALSE(p->libraries[1].url);
  EXPECT_FALSE(p->libraries[1].sha1);
  EXPECT_EQ(p->libraries[1].size, 0u);
  ASSERT_TRUE(p->arguments);
  EXPECT_EQ(p->arguments->jvm.size(), 1u);
}

// These libraries use the full Library record, so an artifact needs path and a rule needs action;
// ID differs in case and is just an unknown key, so only the second id counts as a duplicate.
TEST(NeoForgeProfileRecord, Table) {
  check_cases(parse_neoforge_profile,
              {
                  {R"({"id": "neoforge-21.1.77", "mainClass": "cpw.mods.bootstraplauncher.BootstrapLauncher"})", ""},
                  {R"({"id": "n", "mainClass": "m", "arguments": null, "inheritsFrom": "1.21.1", "libraries": []})", ""},
                  {R"({"id": "n", "mainClass": "m", "libraries": [{"name": "g:a:1", "downloads": {}}]})", ""},
                  {R"({"mainClass": "m"})", "missing field `id`"},
                  {R"({"id": "n"})", "missing field `mainClass`"},
                  {R"({"id": "n", "mainClass": "m", "inheritsFrom": null})", "invalid type: null, expected a string"},
                  {R"({"id": "n", "mainClass": "m", "libraries": [{"name": "g:a:1", "downloads": {"artifact": {}}}]})",
                   "missing field `path`"},
                  {R"({"id": "n", "mainClass": "m", "libraries": [{"name": "g:a:1", "rules": [{"os": {}}]}]})",
                   "missing field `action`"},
                  {R"({"id": "n", "mainClass": "m", "arguments": {"jvm": ["-p", 1]}})", kArgText},
                  {R"({"id": "n", "ID": "x", "mainClass": "m", "id": "again"})", "duplicate field `id`"},
              });
}

TEST(NeoForgeProfileRecord, LibraryWithoutArtifactReads) {
  auto p = parse_neoforge_profile(R"({"id": "neoforge-21.1.77", "inheritsFrom": "1.21.1", "mainClass": "m",
      "libraries": [{"name": "net.neoforged:neoforge:21.1.77:client", "downloads": {}}]})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->inherits_from, "1.21.1");
  ASSERT_EQ(p->libraries.size(), 1u);
  // downloads is present but empty, so artifact is absent; with no arguments key that optional
  // stays empty too.
  EXPECT_FALSE(p->libraries[0].downloads->artifact);
  EXPECT_FALSE(p->arguments);
}

}  // namespace
}  // namespace launch
