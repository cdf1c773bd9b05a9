// A task's own teardown must not reach the core of the task that replaced it.
#include <gtest/gtest.h>

#include "tunnel/tunnel_state.hpp"

namespace {

struct CountingChild : tunnel::CoreChild {
  explicit CountingChild(int& kills) : kills(kills) {}
  std::expected<void, std::string> kill() override {
    ++kills;
    return {};
  }
  int& kills;
};

TEST(CoreGuard, SupersededTaskCannotKillItsSuccessorsCore) {
  auto state = tunnel::new_tunnel_state();
  const std::uint64_t old_gen = state->generation.load();
  {
    std::lock_guard lock(state->op_lock);
    state->generation.fetch_add(1);  // a restart
  }
  int kills = 0;
  ASSERT_TRUE(tunnel::adopt_core_child(*state, old_gen + 1, std::make_unique<CountingChild>(kills)));

  EXPECT_FALSE(tunnel::teardown_core_if_current(*state, old_gen));
  EXPECT_EQ(kills, 0);
  EXPECT_TRUE(tunnel::teardown_core_if_current(*state, old_gen + 1));
  EXPECT_EQ(kills, 1);
}

}  // namespace
