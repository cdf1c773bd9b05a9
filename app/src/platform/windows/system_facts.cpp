#include "platform/system_facts.hpp"

namespace platform {

std::unique_ptr<SystemFacts> make_system_facts() { return make_windows_system_facts(); }

}  // namespace platform
