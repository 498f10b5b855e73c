// The GitHub proxy's upstream base, parsed as a URL: the credential goes
// there as a bearer token, so only an https base, or a plain http one whose
// host is the loopback interface itself (a local stand-in), is taken. The
// host is read from the parsed authority, never from a prefix of the text,
// so user information, ports and look-alike names cannot pass for it.
#include "github_upstream.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL, built here once
#include <boost/url/url_view.hpp>

namespace vorn_service::github_proxy {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return equal_ignoring_case(url.encoded_host(), "localhost");
    default: return false;
  }
}

}  // namespace

std::expected<std::string, std::string> checked_upstream_base(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  const auto refused = [] { return std::unexpected(std::string(kUpstreamBaseRefusal)); };
  const auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return refused();
  const boost::urls::url_view& url = *parsed;
  // No user information (curl would refuse every request with it), no query
  // or fragment (paths are appended to the base), and a host.
  if (url.has_userinfo() || url.has_query() || url.has_fragment() || url.encoded_host().empty()) return refused();
  // After an authority the path is empty or begins with "/". This parser
  // also takes "http://127.0.0.1.example.test" as host 127.0.0.1 and path
  // ".example.test", which the HTTP client would send to another host.
  if (const std::string_view path = url.encoded_path(); !path.empty() && path.front() != '/') return refused();
  const std::string_view scheme = url.scheme();
  if (equal_ignoring_case(scheme, "https")) return base;
  if (equal_ignoring_case(scheme, "http") && loopback_host(url)) return base;
  return refused();
}

}  // namespace vorn_service::github_proxy
