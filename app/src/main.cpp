#include "core/logger.hpp"

int main() {
  core::log_info("app_lib", "Quarvelin Launcher 0.3.12: the window is not built yet");
  return 0;
}
