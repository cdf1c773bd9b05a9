// Starting the local world from GoogleTest: a world that failed to start or
// was given a broken scenario fails the test that made it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakeworld/world.hpp"

namespace fakeworld {

class TestWorld : public World {
 public:
  explicit TestWorld(const nlohmann::json& scenario = nlohmann::json::object()) {
    use(scenario);
    if (auto started = start(); !started) ADD_FAILURE() << "fake world: " << started.error();
  }

  // Replaces the scenario routes.
  void use(const nlohmann::json& scenario) {
    if (auto loaded = load_scenario(scenario); !loaded) ADD_FAILURE() << "fake world scenario: " << loaded.error();
  }

  // A one-route scenario: `answer` holds the answer keys for `path` (any method).
  void answer(std::string_view path, nlohmann::json answer) {
    answer["path"] = std::string(path);
    use({{"routes", nlohmann::json::array({answer})}});
  }
};

#ifdef TESTDATA_DIR
inline std::filesystem::path scenario_file(std::string_view name) {
  return std::filesystem::path(TESTDATA_DIR) / "fakeworld" / name;
}
#endif

}  // namespace fakeworld
