#pragma once
// One dashboard request (method, raw path, decoded query pairs, body) as a
// `Route`: a page, a sign-in redemption, the event stream, or one CI request
// for the runtime; or the answer of a request that has none. Routing is
// pure: it reads no state and checks no session.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vorn_service/ci/request.hpp"

namespace vorn_service::ci::ui::routes {

struct RouteError {
  struct NotFound {};
  struct MethodNotAllowed {};
  struct BadRequest {
    std::string message;
  };
  std::variant<NotFound, MethodNotAllowed, BadRequest> value;
};

using QueryPair = std::pair<std::string, std::string>;

struct Route {
  struct Page {};
  struct Redeem {
    std::string token;
    std::string next;
  };
  struct Events {};
  // POST /auth/key: the session's page key, for the page that signed in.
  struct Key {};
  struct Api {
    std::unique_ptr<wire::CiRequest> request;
  };
  std::variant<Page, Redeem, Events, Key, Api> value;

  // `path` is the target's path as sent (not percent-decoded); the pairs are
  // decoded, in request order.
  [[nodiscard]] static std::expected<Route, RouteError> parse(std::string_view method, std::string_view path,
                                                              std::span<const QueryPair> query, std::string_view body);
  [[nodiscard]] static Route api(wire::CiRequest request);
};

// The segment when it is a run identifier, else BadRequest "invalid run ID".
[[nodiscard]] std::expected<std::string, RouteError> run_id(std::string_view segment);

// Whether the CI request changes state, so that it needs a matching Origin:
// cancel, retry, widget commands and every runner action but list and
// cache_usage.
[[nodiscard]] bool writes(const wire::CiRequest& request);

}  // namespace vorn_service::ci::ui::routes
