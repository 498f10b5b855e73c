#pragma once
// The check of the GitHub proxy's upstream base URL.

#include <expected>
#include <string>
#include <string_view>

namespace vorn_service::github_proxy {

inline constexpr std::string_view kUpstreamBaseRefusal =
    "the GitHub API upstream must be an https:// URL (plain http only to a loopback address), without user "
    "information, query or fragment";

// The base without trailing "/" when it is an absolute https URL, or an http
// URL whose host is 127.0.0.0/8, ::1 or localhost, in either case with a host
// and without user information, query or fragment; otherwise the refusal.
std::expected<std::string, std::string> checked_upstream_base(std::string base);

}  // namespace vorn_service::github_proxy
