#include "control.hpp"

#include <fstream>
#include <sstream>

namespace standin {

std::filesystem::path own_dir(const char* argv0) {
  std::filesystem::path p(argv0);
  if (p.has_parent_path()) return p.parent_path();
  return std::filesystem::current_path();
}

nlohmann::json read_control(const std::filesystem::path& dir) {
  std::ifstream in(dir / "standin.json");
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace standin
