#include "platform/child_binding.hpp"

#include <windows.h>

#include "core/logger.hpp"
#include "core/wide_text.hpp"

namespace platform {
namespace {

constexpr std::string_view kTarget = "app_lib::winjob::imp";

std::optional<ChildBinding> make_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    core::log_warn(kTarget, "CreateJobObjectW failed: {}", core::windows_error_text(::GetLastError()));
    return std::nullopt;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    core::log_warn(kTarget, "SetInformationJobObject failed: {}", core::windows_error_text(::GetLastError()));
    ::CloseHandle(job);
    return std::nullopt;
  }
  // Never closed: the system closes it when this process ends, however it
  // ends, and that kills the job's processes.
  return ChildBinding{job};
}

}  // namespace

std::optional<ChildBinding> create_kill_on_close_job() {
  static const std::optional<ChildBinding> binding = make_job();
  return binding;
}

void assign_to_kill_on_close_job(std::uint32_t pid) {
  const auto binding = create_kill_on_close_job();
  if (!binding) return;
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    core::log_warn(kTarget, "OpenProcess({}) for job assignment failed: {}", pid,
                   core::windows_error_text(::GetLastError()));
    return;
  }
  // A child started with kill_on_drop in a group of its own is bound by that
  // group's job already, and a second job is refused where jobs do not nest.
  BOOL in_job = FALSE;
  if (::IsProcessInJob(process, nullptr, &in_job) && in_job) {
    ::CloseHandle(process);
    return;
  }
  if (!::AssignProcessToJobObject(binding->job, process))
    core::log_warn(kTarget, "AssignProcessToJobObject({}) failed: {}", pid,
                   core::windows_error_text(::GetLastError()));
  ::CloseHandle(process);
}

}  // namespace platform
