#include "platform/system_facts.hpp"

namespace platform {

std::string_view windows_query_script(FactQuery query) {
  switch (query) {
    case FactQuery::OperatingSystem:
      return "(Get-CimInstance Win32_OperatingSystem | ForEach-Object { $_.Caption + ' ' + $_.Version })";
    case FactQuery::ProcessorName:
      return "(Get-CimInstance Win32_Processor | Select-Object -First 1).Name";
    case FactQuery::TotalMemoryMb:
      return "[math]::Round((Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory / 1MB)";
    case FactQuery::VideoAdapterNames:
      return "(Get-CimInstance Win32_VideoController).Name";
    case FactQuery::VideoAdapters:
      return "Get-CimInstance Win32_VideoController | ForEach-Object { $_.Name + '|' + $_.AdapterRAM }";
  }
  return {};
}

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace platform
