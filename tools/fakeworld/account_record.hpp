// The records of the local world's accounts: an account as the world's
// configuration and its state file write it, and the demo account's skin.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "fakeworld/backend_account.hpp"

namespace fakeworld {

// Throws nlohmann::json::exception on a record of the wrong shape.
FakeAccount account_from_json(const nlohmann::json& record);
nlohmann::json account_to_json(const FakeAccount& account);

// A 64 × 64 skin drawn as a real one is: every face of the six inner boxes
// opaque (a brown-haired figure in a teal shirt, blue trousers and grey
// shoes), the outer layer and the unused corners fully clear.
std::string demo_skin_png();

}  // namespace fakeworld
