#include "core/task.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace core::task_detail {

void name_current_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes plus the terminator.
  std::string short_name = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

std::string panic_text(const std::string& task_name, const std::string& what) {
  return fmt::format("task '{}' panicked: {}", task_name, what);
}

}  // namespace core::task_detail
