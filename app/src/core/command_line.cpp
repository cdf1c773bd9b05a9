#include "core/command_line.hpp"

namespace core {
namespace {

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void append_quoted(std::string& out, std::string_view arg) {
  if (!needs_quotes(arg)) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote: double them
    // there, and escape the quote itself.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by trailing backslashes.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::expected<std::string, std::string> windows_command_line(std::string_view program,
                                                             std::span<const std::string> args) {
  if (program.find('"') != std::string_view::npos) return std::unexpected("the program name holds a double quote");
  if (program.find('\0') != std::string_view::npos) return std::unexpected("the program name holds a NUL");
  std::string line;
  // The program name ends at the next quote or blank; no escapes apply.
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line += program;
    line += '"';
  } else {
    line += program;
  }
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return std::unexpected("an argument holds a NUL");
    line += ' ';
    append_quoted(line, arg);
  }
  return line;
}

}  // namespace core
