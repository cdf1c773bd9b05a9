// What the sign-in redirect listener makes of a request head that any page
// or program on this machine could send to its port.
#include <cstdint>
#include <string_view>

#include "account/redirect_listener.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  account::CallbackOutcome outcome = account::answer_request_head(head, "s7", "/callback");
  FUZZ_CHECK(outcome.status >= 200 && outcome.status < 600);
  // A sign-in only succeeds on the expected path (compared as written).
  if (outcome.result && outcome.result->has_value()) {
    FUZZ_CHECK(outcome.status == 200);
    FUZZ_CHECK(head.find("/callback") != std::string_view::npos);
  }
  return 0;
}
