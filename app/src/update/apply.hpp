// Updates on the user's request (apply_update) and the start-up question
// whether an update is offered (startup_update_check).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <tuple>

#include "core/json.hpp"
#include "update/update_context.hpp"

namespace update {

// Installs the waiting update, or checks, downloads with progress and
// installs. Success replaces the process; an error text otherwise.
std::expected<void, std::string> apply_update(const UpdateContext& ctx, const shell::AppConfig& config);

struct UpdateSummary {
  std::string version;
  std::optional<std::string> notes;
};

// Whether an update is offered, decided within the start-up limit; none on
// any failure (logged), when updates are off, or when nothing is offered.
std::optional<UpdateSummary> startup_update_check(const UpdateContext& ctx, const shell::AppConfig& config);

}  // namespace update

namespace core::json {

template <>
struct Record<update::UpdateSummary> {
  using T = update::UpdateSummary;
  static constexpr std::string_view name = "struct UpdateSummary";
  static constexpr auto fields = std::make_tuple(required("version", &T::version), optional("notes", &T::notes));
};

}  // namespace core::json
