#include "platform/system_facts.hpp"

#include <windows.h>

namespace platform {
namespace {

// The PowerShell queries are not part of this build yet: every fact is
// unknown (no lines), which callers already treat as "cannot be had".
class UnknownSystemFacts final : public SystemFacts {
 public:
  std::vector<std::string> lines(FactQuery) override { return {}; }
  std::uint32_t logical_processors() override {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
  }
};

}  // namespace

std::unique_ptr<SystemFacts> make_system_facts() { return std::make_unique<UnknownSystemFacts>(); }

}  // namespace platform
