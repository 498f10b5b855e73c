#pragma once
// The read-only GitHub REST proxy a job uses instead of the real API: a small
// HTTP/1.1 server on 127.0.0.1 whose every path begins with a random path
// secret, forwarding only GET and HEAD of a fixed read-only set of endpoints
// upstream with the user's credential added, and relaying a fixed set of
// response headers back. The job never sees the credential and the job log
// never shows it, nor the path secret or a query. GET answers are kept in a
// shared `ResponseCache` and revalidated with their ETags.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/github_cache.hpp"

namespace vorn_service::github_proxy {

// The public GitHub REST API; a setting of whoever starts the proxy.
inline constexpr std::string_view kDefaultUpstreamBase = "https://api.github.com";
// Random bytes of the path secret (written as twice as many hex digits).
inline constexpr std::size_t kPathSecretBytes = 24;
// Characters of the API path that a log line shows.
inline constexpr std::size_t kMaxLoggedPathChars = 200;
// How long an answer's write may wait for its peer to read before the
// connection is closed.
inline constexpr std::chrono::seconds kWriteStallBound{10};

enum class CredentialSource { HostCommand, SecretStore, None };

// "`gh auth token` on the host", "the stored github_token secret",
// "none (anonymous, 60 requests/hour per IP)".
std::string_view describe(CredentialSource source);

struct GithubCredential {
  std::optional<std::string> token;  // absent: anonymous
  CredentialSource source = CredentialSource::None;

  // "anonymous", or the first 24 hex digits of the token's SHA-256: names the
  // credential in cache keys without revealing it.
  std::string fingerprint() const;
};

// The trimmed text when it looks like a GitHub token (20 to 255 bytes of
// ASCII letters, digits, "_", "." and "-"), else nothing.
std::optional<std::string> plausible_token(std::string_view text);

// The credential a task's proxy uses: the token `{gh_program} auth token`
// prints (15 s, 4096 bytes) when it exits 0 with a plausible token, and then
// the secret store is not read; else the stored github_token secret when it
// is plausible; else none. Fails only with the store's read error.
hosket_api::async_engine::Async<std::expected<GithubCredential, std::string>> resolve_credential(
    std::string gh_program, std::filesystem::path state_dir);

// Nothing when the request may go upstream, else why not: the method, the
// shape of the API path, or the read-only allowlist.
std::optional<std::string_view> check_request(std::string_view method, std::string_view api_path);

// A running proxy; dropping it stops the server and closes its port.
class GithubApiProxy {
 public:
  // Makes the path secret, binds `host` (an IPv4 address) on a free port and
  // starts serving.
  // The upstream base must be an https URL (plain http only to a loopback
  // host, for local stand-ins), else the start is refused: the credential
  // never travels in the clear. Fails with "secure random unavailable" or the
  // platform's error text.
  static hosket_api::async_engine::Async<std::expected<GithubApiProxy, std::string>> start(
      std::string upstream_base, GithubCredential credential, ResponseCache cache,
      std::optional<executors::LogSender> log, std::string host = "127.0.0.1");

  // http://HOST:PORT/SECRET, the job's GITHUB_API_URL.
  const std::string& url() const { return url_; }
  // HOST:PORT, where it listens; no secret.
  const std::string& address() const { return address_; }

 private:
  GithubApiProxy(std::string url, std::string address, hosket_api::async_engine::Task<vorn_base::IoError> task)
      : url_(std::move(url)), address_(std::move(address)), task_(std::move(task)) {}
  std::string url_;
  std::string address_;
  hosket_api::async_engine::Task<vorn_base::IoError> task_;
};

}  // namespace vorn_service::github_proxy
