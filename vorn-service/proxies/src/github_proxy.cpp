#include "vorn_service/github_proxy.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "github_upstream.hpp"
#include "hosket_api/hash.hpp"
#include "hosket_api/http.hpp"
#include "hosket_api/http_server.hpp"
#include "hosket_api/random.hpp"
#include "vorn_service/job_support.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/secret_store.hpp"
#include "vorn_service/wire.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_base/text.hpp"

namespace vorn_service::github_proxy {

namespace {

namespace ae = hosket_api::async_engine;
namespace hs = hosket_api::http_server;
namespace http = hosket_api::http;
using namespace std::chrono_literals;
using vorn_base::IoErrorKind;

// The page in this repository that explains the proxy and its allowlist.
inline constexpr std::string_view kDocumentationUrl = "docs/github-api-proxy.md";
inline constexpr std::string_view kUserAgent = "vorn-github-api-proxy";
inline constexpr std::string_view kDefaultAccept = "application/vnd.github+json";
inline constexpr std::size_t kFingerprintDigits = 24;
inline constexpr std::size_t kMinTokenBytes = 20;
inline constexpr std::size_t kMaxTokenBytes = 255;
inline constexpr std::chrono::seconds kRandomTimeout{5};
inline constexpr std::uint64_t kMaxGhOutputBytes = 4096;
inline constexpr std::chrono::seconds kGhTimeout{15};

inline constexpr std::array<std::string_view, 13> kRelayedHeaders = {
    "content-type",          "etag",
    "last-modified",         "link",
    "location",              "cache-control",
    "x-github-media-type",   "x-github-request-id",
    "x-ratelimit-limit",     "x-ratelimit-remaining",
    "x-ratelimit-reset",     "x-ratelimit-used",
    "x-ratelimit-resource",
};

// The HTTP server's own limits, but for the larger bodies an API answer and
// a zipball carry and the time a slow upstream may take. Every local user
// and container on the bridge reaches the proxy: a peer that stops reading
// what it asked for is closed after a short while (a client that reads
// moves the write on at once, whatever the size).
hs::Limits server_limits() {
  hs::Limits l;
  l.max_request_body_bytes = hs::kMiB;
  l.max_response_body_bytes = 64 * hs::kMiB;
  l.handler_timeout = 180s;
  l.write_stall_timeout = kWriteStallBound;
  l.connection_lifetime = 600s;
  return l;
}

http::ClientLimits client_limits() {
  http::ClientLimits l;
  l.connect_timeout = 10s;
  l.total_timeout = 170s;
  l.read_timeout = 30s;
  l.max_request_bytes = 4194304;
  l.max_url_bytes = 8192;
  l.max_response_bytes = 67108864;
  l.max_header_bytes = 65536;
  l.max_headers = 128;
  l.max_redirects = 0;
  // A cached GET still revalidates upstream; a kept connection spares each
  // one its connect and handshake.
  l.keep_alive = true;
  return l;
}

struct ProxyState {
  std::string path_secret;
  std::string public_url;
  std::string upstream_base;
  std::string fingerprint;
  GithubCredential credential;
  http::Client client;
  ResponseCache cache;
  std::optional<executors::LogSender> log;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

bool is_utf8(std::string_view s) { return vorn_base::is_utf8(s); }

std::optional<std::string> utf8_header(const hs::Request& req, std::string_view name) {
  const auto v = req.header(name);
  if (!v || !is_utf8(*v)) return std::nullopt;
  return std::string(*v);
}

// The kind's name as the proxy reports it ("TimedOut", "InvalidData", ...).
std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::AddressInUse: return "AddressInUse";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

// Compares without an early exit, so the time taken says nothing of how much
// of a guessed secret was right.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// The proxy's own refusal of a request (not an upstream answer relayed):
// the connection's last, so that a peer cannot keep a connection busy with
// request after refused request.
hs::Response refusal_answer(std::uint16_t status, std::string_view message);

hs::Response json_error(std::uint16_t status, std::string_view message) {
  nlohmann::ordered_json body;
  body["documentation_url"] = kDocumentationUrl;
  body["message"] = fmt::format("vorn github api proxy: {}", message);
  return hs::Response::create(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .value()
      .with_header("content-type", "application/json; charset=utf-8")
      .value();
}

hs::Response refusal_answer(std::uint16_t status, std::string_view message) {
  auto answer = json_error(status, message);
  answer.close_after();
  return answer;
}

void log(const ProxyState& st, std::string_view method, std::string_view api_path, std::string_view outcome) {
  if (!st.log) return;
  (void)st.log->try_send(fmt::format("[github-api-proxy] {} {} -> {}", job_support::lossy_utf8(method),
                                     vorn_base::first_chars(job_support::lossy_utf8(api_path), kMaxLoggedPathChars), outcome));
}

// An answer's body as the server sends it: the pieces of `source`, of
// `length` bytes when that is known.
struct RelayedBody {
  hs::body::ChunkSource source;
  std::optional<std::uint64_t> length;
};

// What a relayed body still has to send: the pieces held in memory first,
// under their share of the held-bytes budget (which shrinks as they are
// written), then the rest of the upstream answer as it arrives. Pieces are
// kept as they came rather than joined, so that holding a body never costs
// the copies and left-over blocks of a growing buffer.
struct Relay {
  std::deque<std::string> held;
  std::size_t held_bytes = 0;
  BodyHold hold;
  std::optional<http::Response> rest;
  std::uint64_t sent = 0;
  bool large = false;

  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();
  void count(std::size_t bytes);
};

// A large answer passes through in many small pieces, and the allocator
// keeps the blocks they were in for reuse after they are freed (tens of MiB
// after a burst of large answers). Once the last large answer in flight
// ends, the free blocks go back to the system.
constexpr std::uint64_t kLargeRelayBytes = 8ull << 20;
std::atomic<int> g_large_relays{0};

void Relay::count(std::size_t bytes) {
  sent += bytes;
  if (!large && sent >= kLargeRelayBytes) {
    large = true;
    g_large_relays.fetch_add(1);
  }
}

Relay::~Relay() {
  if (!large) return;
  // Its pieces are gone before the memory they used is handed back.
  held.clear();
  rest.reset();
  if (g_large_relays.fetch_sub(1) == 1) {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
}

ae::Async<hs::body::ChunkItem> next_piece(std::shared_ptr<Relay> relay) {
  Relay& r = *relay;
  // The server asks again only once the piece before is written.
  (void)r.hold.resize(std::min(r.hold.bytes(), r.held_bytes));
  if (!r.held.empty()) {
    std::string piece = std::move(r.held.front());
    r.held.pop_front();
    r.held_bytes -= piece.size();
    r.count(piece.size());
    co_return hs::body::ChunkItem(std::move(piece));
  }
  if (!r.rest) co_return hs::body::ChunkItem(std::nullopt);
  auto piece = co_await r.rest->next_chunk();
  if (!piece) co_return std::unexpected(piece.error());
  if (*piece) r.count((*piece)->size());
  co_return hs::body::ChunkItem(std::move(*piece));
}

RelayedBody relayed_body(std::deque<std::string> held, BodyHold hold, std::optional<http::Response> rest,
                         std::optional<std::uint64_t> length) {
  auto relay = std::make_shared<Relay>();
  for (const auto& piece : held) relay->held_bytes += piece.size();
  relay->held = std::move(held);
  relay->hold = std::move(hold);
  relay->rest = std::move(rest);
  return RelayedBody{[relay] { return next_piece(relay); }, length};
}

// A body held whole in memory under its share of the budget.
RelayedBody held_body(std::string body, BodyHold hold) {
  const std::uint64_t length = body.size();
  std::deque<std::string> pieces;
  if (!body.empty()) pieces.push_back(std::move(body));
  return relayed_body(std::move(pieces), std::move(hold), std::nullopt, length);
}

hs::Response build_response(const ProxyState& st, std::uint16_t status, const Headers& headers,
                            std::optional<RelayedBody> body, std::string_view label) {
  if (status < 200 || status > 599) status = 502;
  auto r = body ? hs::Response::streamed(status, std::move(body->source), body->length)
                : hs::Response::create(status, std::string());
  if (!r) return json_error(502, "upstream returned an unrelayable response");
  hs::Response resp = std::move(*r);
  resp.headers().reserve(headers.size() + 1);
  std::string link;
  for (const auto& [name, value] : headers) {
    std::string_view v = value;
    if (name == "link") {
      link.clear();
      for (std::size_t at = 0;;) {
        const std::size_t hit = value.find(st.upstream_base, at);
        link.append(value, at, hit == std::string::npos ? std::string::npos : hit - at);
        if (hit == std::string::npos) break;
        link += st.public_url;
        at = hit + st.upstream_base.size();
      }
      v = link;
    }
    auto next = std::move(resp).with_header(name, v);
    if (!next) return json_error(502, "upstream returned an unrelayable header");
    resp = std::move(*next);
  }
  auto labelled = std::move(resp).with_header("x-vorn-cache", label);
  if (!labelled) return json_error(502, "upstream returned an unrelayable header");
  return std::move(*labelled);
}

ae::Async<hs::Response> handle(hs::Request req, std::shared_ptr<const ProxyState> st) {
  // 1. Only origin-form targets under the path secret; anything else is not
  // there at all.
  const std::string_view path = req.path();
  const std::size_t secret_end = 1 + st->path_secret.size();
  if (!req.uri().scheme().empty() || !req.uri().authority().empty() || path.size() < secret_end ||
      path[0] != '/' || !constant_time_equal(path.substr(1, st->path_secret.size()), st->path_secret) ||
      (path.size() > secret_end && path[secret_end] != '/'))
    co_return refusal_answer(404, "not found");
  const std::string api_path = path.size() > secret_end ? std::string(path.substr(secret_end)) : "/";
  const std::string& method = req.method();

  if (const auto refusal = check_request(method, api_path)) {
    log(*st, method, api_path, "403 refused");
    co_return refusal_answer(403, *refusal);
  }

  std::string url = st->upstream_base + api_path;
  if (const auto q = req.query()) url += "?" + std::string(*q);

  const std::string accept = utf8_header(req, "accept").value_or(std::string(kDefaultAccept));
  const auto api_version = utf8_header(req, "x-github-api-version");
  const auto if_none_match = utf8_header(req, "if-none-match");
  const auto if_modified_since = utf8_header(req, "if-modified-since");

  std::string key;
  key.reserve(st->fingerprint.size() + accept.size() + (api_version ? api_version->size() : 0) + url.size() + 3);
  key.append(st->fingerprint).append("\n").append(accept).append("\n");
  key.append(api_version.value_or("")).append("\n").append(url);
  const bool cacheable = method == "GET" && !if_none_match && !if_modified_since;
  // A cached entry is used only when the held-bytes budget has room for its
  // body while it is sent; otherwise the request goes upstream as if the
  // cache had nothing.
  std::optional<CachedResponse> cached;
  BodyHold cached_hold;
  if (cacheable) {
    if (auto got = st->cache.get_held(key)) {
      cached = std::move(got->first);
      cached_hold = std::move(got->second);
    }
  }

  Headers out;
  out.reserve(5);
  out.emplace_back("accept", accept);
  out.emplace_back("user-agent", kUserAgent);
  if (api_version) out.emplace_back("x-github-api-version", *api_version);
  if (st->credential.token) out.emplace_back("authorization", "Bearer " + *st->credential.token);
  if (cached) {
    out.emplace_back("if-none-match", cached->etag);
  } else {
    if (if_none_match) out.emplace_back("if-none-match", *if_none_match);
    if (if_modified_since) out.emplace_back("if-modified-since", *if_modified_since);
  }

  const bool head = method == "HEAD";
  // A named request: g++ 12 mishandles temporaries inside a co_await expression.
  http::ClientRequest outgoing{head ? http::ClientMethod::Head : http::ClientMethod::Get, std::move(url),
                               std::move(out), {}};
  auto sent = co_await st->client.stream(std::move(outgoing));
  if (!sent) {
    log(*st, method, api_path, "502 upstream unreachable");
    co_return json_error(502, fmt::format("upstream request failed ({})", kind_name(sent.error().kind)));
  }
  http::Response upstream = std::move(*sent);
  const std::uint16_t status = upstream.status();

  if (status == 304 && cached) {
    log(*st, method, api_path, "200 (etag revalidated, cache hit)");
    co_return build_response(*st, 200, cached->headers, held_body(std::move(cached->body), std::move(cached_hold)),
                             "hit");
  }
  cached.reset();
  cached_hold = BodyHold();

  Headers relayed;
  for (const auto name : kRelayedHeaders) {
    const auto v = upstream.header(name);
    if (v && is_utf8(*v)) relayed.emplace_back(std::string(name), std::string(*v));
  }
  std::optional<std::string> etag;
  if (const auto v = upstream.header("etag"); v && is_utf8(*v)) etag = std::string(*v);
  const std::string_view label = etag && cacheable && status == 200 ? "miss" : "bypass";

  if (head || status == 204 || status == 205 || status == 304) {
    log(*st, method, api_path, fmt::format("{} (cache {})", status, label));
    co_return build_response(*st, status, relayed, std::nullopt, label);
  }

  // A body that may fit a cache entry is read whole while the held-bytes
  // budget has room for it, so that it can be cached and a failure is
  // answered with 502. One that is longer (declared so, or found so), or
  // finds no room, streams through: what was read goes first, then the rest
  // as it arrives, and a failure then can only end the connection.
  std::deque<std::string> pieces;
  std::size_t read = 0;
  BodyHold hold = st->cache.hold();
  bool complete = false;
  const std::optional<std::uint64_t> declared = upstream.declared_length();
  if (!declared || *declared <= kMaxCachedBodyBytes) {
    for (;;) {
      auto piece = co_await upstream.next_chunk();
      if (!piece) {
        log(*st, method, api_path, "502 upstream body failed");
        co_return json_error(502, fmt::format("upstream body failed ({})", kind_name(piece.error().kind)));
      }
      if (!*piece) {
        complete = true;
        break;
      }
      const std::size_t need = read + (*piece)->size();
      // Past the entry limit, or without room, the piece still goes out,
      // first after those held.
      const bool keep = need <= kMaxCachedBodyBytes && hold.resize(need);
      read += (*piece)->size();
      pieces.push_back(std::move(**piece));
      if (!keep) break;
    }
  }

  log(*st, method, api_path, fmt::format("{} (cache {})", status, label));
  if (complete) {
    if (label == "miss") {
      std::string body;
      body.reserve(read);
      for (const auto& piece : pieces) body += piece;
      st->cache.put(key, CachedResponse{*etag, relayed, std::move(body)});
    }
    co_return build_response(*st, status, relayed,
                             relayed_body(std::move(pieces), std::move(hold), std::nullopt, read), label);
  }
  co_return build_response(*st, status, relayed,
                           relayed_body(std::move(pieces), std::move(hold), std::move(upstream), declared), label);
}

}  // namespace

std::string_view describe(CredentialSource source) {
  switch (source) {
    case CredentialSource::HostCommand: return "`gh auth token` on the host";
    case CredentialSource::SecretStore: return "the stored github_token secret";
    case CredentialSource::None: return "none (anonymous, 60 requests/hour per IP)";
  }
  return "none (anonymous, 60 requests/hour per IP)";
}

std::string GithubCredential::fingerprint() const {
  if (!token) return "anonymous";
  const auto* data = reinterpret_cast<const std::uint8_t*>(token->data());
  return hosket_api::hash::sha256_bytes(std::span(data, token->size())).to_hex().substr(0, kFingerprintDigits);
}

std::optional<std::string> plausible_token(std::string_view text) {
  const std::string_view t = vorn_base::trim_white_space(text);
  if (t.size() < kMinTokenBytes || t.size() > kMaxTokenBytes) return std::nullopt;
  for (const char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string_view> check_request(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return "only GET and HEAD are forwarded; this proxy is read-only";

  constexpr std::string_view kNotCanonical = "path is not a canonical API path";
  if (path.empty() || path[0] != '/' || path.find("//") != std::string_view::npos ||
      path.find('\\') != std::string_view::npos)
    return kNotCanonical;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x21 || b == 0x7F) return kNotCanonical;
    // An encoded ".", "/" or "\\", in either case.
    if (path[i] == '%' && i + 2 < path.size()) {
      const char hi = path[i + 1], lo = lower(path[i + 2]);
      if ((hi == '2' && (lo == 'e' || lo == 'f')) || (hi == '5' && lo == 'c')) return kNotCanonical;
    }
  }

  // The segments; only the first five decide, the rest only may not be "."
  // or "..".
  std::array<std::string_view, 5> seg;
  std::size_t segments = 0;
  for (std::string_view rest = path.substr(1);;) {
    const std::size_t slash = rest.find('/');
    const std::string_view s = rest.substr(0, slash);
    if (s == "." || s == "..") return kNotCanonical;
    if (segments < seg.size()) seg[segments] = s;
    ++segments;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  const auto allowed = [&] {
    if (segments == 1) return seg[0] == "rate_limit";
    if (segments < 3 || seg[0] != "repos" || seg[1].empty() || seg[2].empty()) return false;
    if (segments == 3) return true;
    const std::string_view what = seg[3];
    if (what == "tags") return segments == 4;
    for (const std::string_view open : {"releases", "branches", "contents", "commits", "zipball", "tarball"})
      if (what == open) return true;
    if (what == "git" && segments >= 5)
      for (const std::string_view x : {"ref", "refs", "tags", "trees", "blobs", "commits", "matching-refs"})
        if (seg[4] == x) return true;
    return false;
  };
  if (!allowed()) return "endpoint is not on the read-only allowlist";
  return std::nullopt;
}

ae::Async<std::expected<GithubCredential, std::string>> resolve_credential(std::string gh_program,
                                                                         std::filesystem::path state_dir) {
  const vorn_engine::DockerEngine gh = vorn_engine::DockerEngine::from_parts(std::move(gh_program), {"auth", "token"});
  const vorn_engine::CommandLimits limits{kMaxGhOutputBytes, std::chrono::nanoseconds(kGhTimeout)};
  auto running = gh.capture_async(limits);
  auto got = co_await std::move(running);
  if (got && got->status == 0 && wire::valid_utf8(got->stdout))
    if (auto token = plausible_token(got->stdout)) co_return GithubCredential{std::move(token), CredentialSource::HostCommand};
  auto stored = secrets::read_secret(state_dir, "github_token");
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored)
    if (auto token = plausible_token(**stored)) co_return GithubCredential{std::move(token), CredentialSource::SecretStore};
  co_return GithubCredential{};
}

ae::Async<std::expected<GithubApiProxy, std::string>> GithubApiProxy::start(std::string upstream_base,
                                                                            GithubCredential credential,
                                                                            ResponseCache cache,
                                                                            std::optional<executors::LogSender> log,
                                                                            std::string host) {
  auto base = checked_upstream_base(std::move(upstream_base));
  if (!base) co_return std::unexpected(base.error());

  auto random = hosket_api::random::SecureRandom::create(1, kRandomTimeout);
  if (!random) co_return std::unexpected(std::string("secure random unavailable"));
  auto bytes = co_await random->bytes(kPathSecretBytes);
  if (!bytes) co_return std::unexpected(std::string("secure random unavailable"));
  std::string secret;
  for (const std::uint8_t b : *bytes) secret += fmt::format("{:02x}", b);

  const hs::Limits limits = server_limits();
  if (auto v = limits.validate(); !v) co_return std::unexpected(v.error().message);
  const std::string bind_addr = host + ":0";
  auto server = co_await hs::Server::bind(bind_addr, limits);
  if (!server) co_return std::unexpected(server.error().message);
  auto addr = server->local_addr();
  if (!addr) co_return std::unexpected(addr.error().message);
  std::string address = fmt::format("{}:{}", host, addr->port);
  std::string url = fmt::format("http://{}/{}", address, secret);

  auto client = http::Client::create(client_limits());
  if (!client) co_return std::unexpected(client.error().message);

  std::string fingerprint = credential.fingerprint();
  auto state = std::make_shared<const ProxyState>(ProxyState{std::move(secret), url, std::move(*base),
                                                             std::move(fingerprint), std::move(credential),
                                                             std::move(*client), std::move(cache), std::move(log)});
  auto task = ae::spawn(std::move(*server).serve(
      [state](hs::Request req) -> ae::Async<hs::Response> { return handle(std::move(req), state); }));
  co_return GithubApiProxy(std::move(url), std::move(address), std::move(task));
}

}  // namespace vorn_service::github_proxy
