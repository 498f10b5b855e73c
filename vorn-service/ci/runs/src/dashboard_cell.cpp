// The dashboard cell: filled once, read under its own lock, and the
// dashboard's sign-in grant.
#include "dashboard_cell.hpp"

#include <string_view>

#include <fmt/format.h>

#include "vorn_service/ci/widget.hpp"

namespace vorn_service::ci::runtime {
namespace {

// The path as a URL query value: everything but unreserved characters and
// "/" is percent-encoded, so it cannot end the parameter or add another.
std::string percent_encoded(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

void DashboardCell::attach(std::shared_ptr<Dashboard> dashboard) {
  std::lock_guard guard(lock_);
  if (!ui_) ui_ = std::move(dashboard);
}

std::shared_ptr<Dashboard> DashboardCell::current() const {
  std::lock_guard guard(lock_);
  return ui_;
}

Async<CiResult<reply::UiGrantReply>> DashboardCell::grant(std::optional<std::string> path) const {
  auto ui = current();
  if (!ui) co_return std::unexpected(CiError::refused(std::string(kDashboardDisabled)));
  std::string next = path.value_or("/");
  // The sign-in redeems with the same rule, so a granted path can be redeemed.
  if (!widget::local_path(next)) co_return std::unexpected(CiError::refused("path must be a local dashboard path"));
  auto token = co_await ui->grant();
  if (!token) co_return std::unexpected(CiError::internal(std::move(token.error())));
  co_return reply::UiGrantReply{fmt::format("{}/auth?token={}&next={}", ui->base_url(), *token, percent_encoded(next))};
}

}  // namespace vorn_service::ci::runtime
