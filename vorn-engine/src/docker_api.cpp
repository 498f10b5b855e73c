/*
 * Speaks HTTP/1.1 to the Docker daemon over a local Unix socket through libcurl, with a new
 * connection for each request. resolve() chooses the socket from DOCKER_HOST, a named context or
 * the default paths. Every API call then goes through request(), whose callbacks fill an Exchange
 * that transfer_error() reads to explain a failed transfer. An HTTP error status is not a transfer
 * failure, so the callers of request() judge the status themselves. Teardown lists objects by
 * label, deletes them kind by kind and collects failures instead of stopping at the first.
 */
#include "vorn_engine/docker_api.hpp"

#include "hosket_api/curl_library.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "hosket_api/hash.hpp"
#include "vorn_engine/census_reads.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_base/text.hpp"

namespace vorn_engine {

using vorn_base::IoErrorKind;

namespace {

constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kDefaultContext = "default";

IoError protocol_error(std::string text) { return IoError::custom(IoErrorKind::Other, std::move(text)); }

// The size test comes first because std::equal takes its length from a alone and would read past a
// shorter b. The casts are needed since std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The bytes as display text with surrounding blanks removed.
std::string lossy_trimmed(std::string_view bytes) { return std::string(vorn_base::trim_ascii_space(vorn_base::lossy_utf8(bytes))); }

// ------------------------------------------------------------------ curl

namespace libcurl = hosket_api::curl_library;

struct CurlDeleter {
  void operator()(CURL* c) const { libcurl::opened().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { libcurl::opened().slist_free_all(l); }
};

// What the callbacks learn of the response while curl reads it.
struct Exchange {
  // Set by the first header line whatever it holds, so false means that the daemon sent no head at
  // all.
  bool status_seen = false;
  // True after the blank line that ends a head, and false again when another status line follows.
  bool head_done = false;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::optional<IoError> abort_reason;  // our own reason to stop the transfer
};

// libcurl calls this once for each head line, including the status line and the closing blank one.
// The data is not null-terminated, so only n bytes may be read. Returning anything other than n
// makes curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (!ex.status_seen) {
    ex.status_seen = true;
    return n;
  }
  if (vorn_base::trim_ascii_space(line).empty()) {
    // A 1xx interim head is followed by the real one.
    ex.head_done = true;
    // An announced length over the limit is refused here, before any of the body is stored. A
    // chunked body announces none, so on_body() keeps its own count as well.
    if (ex.content_length && *ex.content_length > kApiMaxResponseBytes) {
      ex.abort_reason = protocol_error(kResponseTooLarge);
      return 0;
    }
    return n;
  }
  if (line.starts_with("HTTP/")) {
    // The head after an interim response starts afresh.
    ex.head_done = false;
    // Framing headers of the interim head must not be applied to the response that follows it.
    ex.chunked = false;
    ex.content_length.reset();
    return n;
  }
  const std::size_t colon = line.find(':');
  // A line without a colon is skipped and reported as consumed, so it does not end the transfer.
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = vorn_base::trim_ascii_space(line.substr(colon + 1));
  if (iequals(name, "content-length")) {
    ex.content_length = vorn_base::parse_decimal_u64(value);
  } else if (iequals(name, "transfer-encoding")) {
    // The header may list several codings, so "gzip, chunked" has to match as well.
    if (vorn_base::ascii_lower(value).find("chunked") != std::string::npos) ex.chunked = true;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The stored body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
  // and 90 bytes held, a piece of 10 is stored and one of 11 aborts the transfer.
  if (n > kApiMaxResponseBytes - ex.body.size()) {
    ex.abort_reason = protocol_error(kResponseTooLarge);
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

// Goes from the most specific cause to the least: our own abort, then connect, time-out and send
// failures, then how far the response got, and last the system error or curl's text. Reordering
// the tests changes which error callers see.
IoError transfer_error(CURL* curl, CURLcode code, const Exchange& ex, const char* errbuf) {
  // When a callback stops the transfer, curl reports only a generic write error, so the stored
  // reason has to win.
  if (ex.abort_reason) return *ex.abort_reason;
  const std::string detail =
      errbuf[0] != '\0' ? std::string(errbuf) : std::string(libcurl::opened().easy_strerror(code));
  long os_errno = 0;
  libcurl::opened().easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      // The errno keeps a missing socket file (ENOENT) distinct from a denied one (EACCES); curl's
      // own code is the same for both.
      if (os_errno != 0) return IoError::from_errno(static_cast<int>(os_errno));
      return IoError::custom(IoErrorKind::ConnectionRefused, detail);
    case CURLE_OPERATION_TIMEDOUT: return IoError::custom(IoErrorKind::TimedOut, detail);
    case CURLE_SEND_ERROR:
      if (os_errno != 0) return IoError::from_errno(static_cast<int>(os_errno));
      return IoError::custom(IoErrorKind::BrokenPipe, detail);
    default: break;
  }
  // A daemon that closes the connection without sending a byte also ends up here.
  if (!ex.status_seen) return protocol_error(kMalformedStatusLine);
  if (!ex.head_done) return protocol_error(kTruncatedHead);
  // The head was complete, but fewer body bytes arrived than Content-Length announced.
  if (code == CURLE_PARTIAL_FILE) return IoError::custom(IoErrorKind::UnexpectedEof, "unexpected end of file");
  // curl reports bad chunk framing as a plain receive error; the flag noted from the head selects
  // this more exact text.
  if (ex.chunked && code == CURLE_RECV_ERROR) return protocol_error(kMalformedChunkSize);
  if (os_errno != 0) return IoError::from_errno(static_cast<int>(os_errno));
  return IoError::custom(IoErrorKind::Other, detail);
}

// dump() throws when a string is not valid UTF-8, which a label or name passed in may be. Turning
// that into InvalidInput here makes request() fail before it connects.
std::expected<std::string, IoError> compact(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, e.what()));
  }
}

// ------------------------------------------------------------- endpoints

std::optional<std::string> env_text(const char* name) {
  // Unset and non-UTF-8 variables both give nullopt, while a variable set to an empty text is
  // returned as such. The value is copied because a later change of the environment may invalidate
  // the pointer.
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The error is only the end of a sentence: resolve() puts the path before it, as in "<path> is too
// large".
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot be read"));
  std::string data;
  char buf[8192];
  // The last, short block makes read() fail, so gcount() decides whether bytes are left to take. A
  // file of 10000 bytes arrives as 8192 and then 1808; the next read gets 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    // Tested after every block, so memory use stays within one block of the limit however large
    // the file is.
    if (data.size() > kContextMetaMaxBytes) return std::unexpected(std::string("is too large"));
  }
  return data;
}

// The context named in the docker CLI's config file, if any.
std::optional<std::string> current_context(const std::filesystem::path& config_dir) {
  // A config file that is missing, too large or malformed counts as naming no context, and
  // resolve() goes on to the default sockets.
  auto text = read_small_file(config_dir / "config.json");
  if (!text) return std::nullopt;
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("currentContext");
  if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// source appears only in the error text and says where the host came from.
std::expected<DockerApi, std::string> from_host(std::string_view host, std::string_view source) {
  if (!host.starts_with(kUnixScheme))
    return std::unexpected(fmt::format(
        "{} names \"{}\", which is not a unix:// socket; the Docker API client reaches only a local Unix socket",
        source, host));
  return DockerApi(std::string(host.substr(kUnixScheme.size())));
}

}  // namespace

// ---------------------------------------------------------------- public

std::expected<nlohmann::json, IoError> ApiResponse::json() const {
  // An empty body is not JSON either, so it gives an error and not a null value.
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IoError::custom(IoErrorKind::Other, e.what()));
  }
}

// Images, missing objects and failures are mentioned only when there are some: "removed 2
// container(s), 1 network(s), 0 volume(s); 1 already gone".
std::string Teardown::summary() const {
  std::string s =
      fmt::format("removed {} container(s), {} network(s), {} volume(s)", containers, networks, volumes);
  if (images > 0) s += fmt::format(", {} image(s)", images);
  if (already_gone > 0) s += fmt::format("; {} already gone", already_gone);
  if (!failures.empty()) s += fmt::format("; {} failure(s): {}", failures.size(), fmt::join(failures, "; "));
  return s;
}

ApiEndpointInputs ApiEndpointInputs::from_process() {
  ApiEndpointInputs in;
  in.docker_host = env_text("DOCKER_HOST");
  in.docker_context = env_text("DOCKER_CONTEXT");
  if (in.docker_context && in.docker_context->empty()) in.docker_context.reset();
  // DOCKER_CONFIG wins over HOME. With neither, config_dir stays as it was constructed, and
  // resolve() reads the config file only if it is not empty.
  if (auto dir = env_text("DOCKER_CONFIG"); dir && !dir->empty()) in.config_dir = *dir;
  else if (auto home = env_text("HOME"); home && !home->empty()) in.config_dir = std::filesystem::path(*home) / ".docker";
  return in;
}

// DOCKER_HOST beats any context, and DOCKER_CONTEXT beats the config file. Once a host or a
// context other than "default" is named, a problem with it is returned as an error; the default
// sockets are not tried in its place, since they could belong to another daemon.
std::expected<DockerApi, std::string> DockerApi::resolve(const ApiEndpointInputs& in) {
  if (in.docker_host) return from_host(*in.docker_host, "DOCKER_HOST");

  std::optional<std::string> context = in.docker_context;
  if (!context && !in.config_dir.empty()) context = current_context(in.config_dir);
  if (context && *context != kDefaultContext) {
    // The CLI keeps a context's endpoint under the SHA-256 of its name.
    const std::string id = hosket_api::hash::sha256_bytes(*context).to_hex();
    const auto meta = in.config_dir / "contexts" / "meta" / id / "meta.json";
    auto text = read_small_file(meta);
    if (!text) return std::unexpected(fmt::format("Docker context \"{}\": {} {}", *context, meta.string(), text.error()));
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    // Stays null if any level of the metadata is missing or has the wrong type. Otherwise it
    // points into doc, which must stay alive until the host is copied out below.
    const nlohmann::json* host = nullptr;
    if (!doc.is_discarded() && doc.is_object()) {
      auto ep = doc.find("Endpoints");
      if (ep != doc.end() && ep->is_object()) {
        auto d = ep->find("docker");
        if (d != ep->end() && d->is_object()) {
          auto h = d->find("Host");
          if (h != d->end() && h->is_string()) host = &*h;
        }
      }
    }
    if (host == nullptr) return std::unexpected(fmt::format("Docker context \"{}\" names no Docker endpoint", *context));
    return from_host(host->get<std::string>(), fmt::format("Docker context \"{}\"", *context));
  }

  for (const auto& socket : in.default_sockets) {
    struct stat st{};
    // The first path that exists wins. stat() does not show that a daemon is listening there; that
    // comes out at the first request.
    if (::stat(socket.c_str(), &st) == 0) return DockerApi(socket.string());
  }
  return std::unexpected(std::string("no Docker API socket at /var/run/docker.sock or /run/docker.sock"));
}

// Drops the reason for a failure; a caller that has to report it uses resolve() instead.
std::optional<DockerApi> DockerApi::from_environment() {
  auto api = resolve(ApiEndpointInputs::from_process());
  if (!api) return std::nullopt;
  return std::move(*api);
}

// Blocks until the exchange ends. The error side holds only failures to send or receive: a 404 or
// 500 from the daemon is returned as a normal ApiResponse. path must start with a slash and be
// percent-encoded already.
std::expected<ApiResponse, IoError> DockerApi::request(std::string_view method, std::string_view path,
                                                       const std::optional<nlohmann::json>& body) const {
  // An empty path would make curl fall back to TCP: fail at connect instead.
  if (socket_path_.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  std::string payload;
  if (body) {
    auto text = compact(*body);
    if (!text) return std::unexpected(std::move(text.error()));
    payload = std::move(*text);
  }
  // Declared before the handles, so the library outlives them.
  auto lease = libcurl::Lease::take();
  if (!lease) return std::unexpected(IoError::custom(IoErrorKind::Other, lease.error()));
  std::unique_ptr<CURL, CurlDeleter> curl(libcurl::opened().easy_init());
  if (!curl) return std::unexpected(IoError::custom(IoErrorKind::Other, "curl_easy_init failed"));
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // slist_append returns the head of the list to keep, so ownership is released before the call
  // and taken back from its result.
  auto add = [&](const std::string& h) { headers.reset(libcurl::opened().slist_append(headers.release(), h.c_str())); };
  add("Host: docker");
  add("Connection: close");
  // A name with nothing after the colon tells curl to leave out the header it would add itself.
  // For Expect this avoids the wait for a 100 response before a larger body is sent.
  add("Accept:");
  add("Expect:");
  add("User-Agent:");
  if (body) add("Content-Type: application/json");
  else add("Content-Type:");
  add(fmt::format("Content-Length: {}", payload.size()));

  // The host name is only a placeholder for a well-formed URL; the connection goes to the socket
  // path set below.
  const std::string url = fmt::format("http://docker{}", path);
  const std::string verb(method);
  Exchange ex;
  // Starts out empty because transfer_error() takes an empty buffer to mean that curl left no
  // message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  libcurl::opened().easy_setopt(c, CURLOPT_URL, url.c_str());
  libcurl::opened().easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
  // encode() leaves dots alone, so a volume named ".." gives "/volumes/..", which curl would
  // otherwise fold into "/" and send to another endpoint.
  libcurl::opened().easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  libcurl::opened().easy_setopt(c, CURLOPT_PROXY, "");
  // The asterisk matches every host, so proxy variables in the environment cannot divert the
  // request.
  libcurl::opened().easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  libcurl::opened().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as its 3xx status.
  libcurl::opened().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  libcurl::opened().easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  libcurl::opened().easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  libcurl::opened().easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  libcurl::opened().easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kApiIoTimeout.count()));
  // No byte moving for the I/O bound ends the exchange, like a socket's
  // read and write time-outs; there is no bound on the whole exchange.
  libcurl::opened().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  libcurl::opened().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kApiIoTimeout.count()));
  libcurl::opened().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  libcurl::opened().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  libcurl::opened().easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  libcurl::opened().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  libcurl::opened().easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  libcurl::opened().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A POST without a body still takes this path and sends an empty payload with length 0.
  if (verb == "POST" || body) {
    libcurl::opened().easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the text, so payload must stay unchanged until
    // easy_perform returns.
    libcurl::opened().easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    libcurl::opened().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  // Replaces only the verb on the request line. It comes after CURLOPT_POST so that another method
  // with a body keeps the upload but not the word POST.
  if (verb != "GET" && verb != "POST") libcurl::opened().easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());

  const CURLcode code = libcurl::opened().easy_perform(c);
  if (code != CURLE_OK) return std::unexpected(transfer_error(c, code, ex, errbuf));
  long status = 0;
  libcurl::opened().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Checked before narrowing, because 65536 would turn into 0 in sixteen bits.
  if (status < 0 || status > 65535) return std::unexpected(protocol_error(kMalformedStatusLine));
  return ApiResponse{static_cast<std::uint16_t>(status), std::move(ex.body)};
}

std::expected<nlohmann::json, IoError> DockerApi::get_json(std::string_view path) const {
  auto r = request("GET", path);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->status < 200 || r->status > 299) return std::unexpected(protocol_error(fmt::format("GET {}: HTTP {}", path, r->status)));
  return r->json();
}

// Retries only while the daemon says that another disk-usage report is running; any other failure
// returns at once. wait limits when a new try may start and does not cut off a request under way,
// so the call can last longer.
std::expected<nlohmann::json, IoError> DockerApi::disk_usage(std::string_view query,
                                                            std::chrono::nanoseconds wait) const {
  using clock = std::chrono::steady_clock;
  constexpr auto kPause = std::chrono::milliseconds(100);
  const std::string path = fmt::format("/system/df{}", query);
  const auto until = clock::now() + wait;
  for (;;) {
    auto r = request("GET", path);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->status >= 200 && r->status <= 299) return r->json();
    // Gives up when the next pause would reach the end of the wait. With 250 ms and instant
    // replies the tries fall at 0, 100 and 200 ms, and the last one's status is returned. A wait
    // of zero means a single try.
    if (!disk_usage_busy(r->body) || clock::now() + kPause >= until)
      return std::unexpected(protocol_error(fmt::format("GET {}: HTTP {}", path, r->status)));
    std::this_thread::sleep_for(kPause);
  }
}

namespace {

// The filter travels as JSON in the query, for example {"label":["key=value"]}, and is encoded
// whole because braces and quotes may not stand in a URL.
std::expected<std::string, IoError> list_path(std::string_view kind, std::string_view filter) {
  std::string prefix;
  // Without all=1 the daemon lists running containers only, and teardown would miss the stopped
  // ones.
  if (kind == "containers") prefix = "/containers/json?all=1&filters=";
  else if (kind == "networks") prefix = "/networks?filters=";
  else if (kind == "volumes") prefix = "/volumes?filters=";
  else if (kind == "images") prefix = "/images/json?filters=";
  else return std::unexpected(protocol_error(kUnknownKind));
  nlohmann::json filters = {{"label", nlohmann::json::array({std::string(filter)})}};
  auto text = compact(filters);
  if (!text) return std::unexpected(std::move(text.error()));
  return prefix + docker_api::encode(*text);
}

// The listed elements, and the member that names each.
std::pair<const nlohmann::json*, const char*> elements(std::string_view kind, const nlohmann::json& doc) {
  // The volume listing wraps its array in an object and names entries by "Name"; the other kinds
  // return a bare array with "Id". The returned pointer refers into doc, so doc must outlive it.
  if (kind == "volumes") {
    if (!doc.is_object()) return {nullptr, "Name"};
    auto it = doc.find("Volumes");
    if (it == doc.end() || !it->is_array()) return {nullptr, "Name"};
    return {&*it, "Name"};
  }
  return {doc.is_array() ? &doc : nullptr, "Id"};
}

// The first 12 characters of a 64-digit hexadecimal id; anything else whole.
std::string short_name(std::string_view id) {
  // An image id such as "sha256:" and 64 digits has 71 characters and is therefore kept whole.
  if (id.size() == 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return std::string(id.substr(0, 12));
  return std::string(id);
}

}  // namespace

std::expected<std::vector<std::pair<std::string, LabelMap>>, IoError> DockerApi::labelled_with_labels(
    std::string_view kind, std::string_view filter) const {
  auto path = list_path(kind, filter);
  if (!path) return std::unexpected(std::move(path.error()));
  auto doc = get_json(*path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<std::pair<std::string, LabelMap>> out;
  auto [list, member] = elements(kind, *doc);
  // A reply of another shape, such as a null "Volumes", counts as an empty list and not as an
  // error.
  if (list == nullptr) return out;
  for (const auto& el : *list) {
    if (!el.is_object()) continue;
    auto id = el.find(member);
    // An entry without a textual identifier cannot be addressed later, so it is left out.
    if (id == el.end() || !id->is_string()) continue;
    LabelMap labels;
    auto l = el.find("Labels");
    if (l != el.end() && l->is_object())
      for (auto it = l->begin(); it != l->end(); ++it) labels.emplace(it.key(), it.value());
    out.emplace_back(id->get<std::string>(), std::move(labels));
  }
  return out;
}

std::expected<std::vector<std::string>, IoError> DockerApi::labelled(std::string_view kind, std::string_view key,
                                                                     std::optional<std::string_view> value) const {
  // With a value the filter is "key=value"; without one the key alone matches whatever value it
  // has.
  const std::string filter = value ? fmt::format("{}={}", key, *value) : std::string(key);
  auto listed = labelled_with_labels(kind, filter);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> ids;
  ids.reserve(listed->size());
  for (auto& [id, labels] : *listed) ids.push_back(std::move(id));
  return ids;
}

// Only 200 and 404 count as answers. Any other status is an error, so a failing daemon is never
// taken for a missing volume.
std::expected<bool, IoError> DockerApi::volume_exists(std::string_view name) const {
  auto r = request("GET", "/volumes/" + docker_api::encode(name));
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  return std::unexpected(protocol_error(fmt::format("volume inspect: HTTP {}", r->status)));
}

std::expected<void, IoError> DockerApi::create_volume(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels) const {
  // Created explicitly as an object so that an empty label list is sent as {} and not as null. If
  // a key occurs twice, the last value stays.
  nlohmann::json label_object = nlohmann::json::object();
  for (const auto& [k, v] : labels) label_object[k] = v;
  nlohmann::json body = {{"Driver", "local"}, {"Labels", std::move(label_object)}, {"Name", std::string(name)}};
  auto r = request("POST", "/volumes/create", body);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->status < 200 || r->status > 299)
    return std::unexpected(
        protocol_error(fmt::format("volume create {}: HTTP {} {}", name, r->status, lossy_trimmed(r->body))));
  return {};
}

Teardown DockerApi::teardown_run(std::string_view run_id) const { return teardown(run_id, std::nullopt); }

Teardown DockerApi::teardown_owned_run(std::string_view run_id, std::string_view owner_label,
                                       std::string_view owner) const {
  return teardown(run_id, Owner{owner_label, owner});
}

// The callback is asked about containers and images only; networks and volumes are removed on the
// run label alone.
Teardown DockerApi::teardown_run_created(std::string_view run_id, const MadeByRun& made) const {
  return teardown(run_id, std::nullopt, &made);
}

// Always returns a tally and never stops early: a failed listing skips that kind, and a failed
// removal skips that object. Repeating the call is possible, since objects already removed are no
// longer listed.
Teardown DockerApi::teardown(std::string_view run_id, std::optional<Owner> owner, const MadeByRun* made) const {
  Teardown t;
  // An empty id would match objects whose run label is empty, not one run.
  if (run_id.empty()) {
    t.failures.emplace_back("teardown refused: empty run identifier");
    return t;
  }
  struct Kind {
    const char* word;
    const char* remove_prefix;
    const char* remove_suffix;
    // Points into the Teardown being filled, and also serves below to tell the kinds apart.
    std::uint64_t* counter;
  };
  // Images last: a run's image goes once the run's containers no longer use
  // it; forced, so that every tag the run gave it goes with it.
  const Kind kinds[] = {{"containers", "/containers/", "?force=1&v=1", &t.containers},
                        {"networks", "/networks/", "", &t.networks},
                        {"volumes", "/volumes/", "", &t.volumes},
                        {"images", "/images/", "?force=1", &t.images}};
  auto carries = [](const LabelMap& labels, std::string_view key, std::string_view value) {
    // A label that is absent or not text counts as a mismatch, so an object with unclear ownership
    // is left alone.
    auto it = labels.find(std::string(key));
    return it != labels.end() && it->second.is_string() && it->second.get<std::string>() == value;
  };
  const std::string filter = fmt::format("{}={}", kRunLabel, run_id);
  for (const Kind& k : kinds) {
    auto listed = labelled_with_labels(k.word, filter);
    if (!listed) {
      t.failures.push_back(fmt::format("list {}: {}", k.word, listed.error().text()));
      continue;
    }
    for (const auto& [id, labels] : *listed) {
      // With an owner the listing is the ownership check: both labels must
      // name this run of that owner.
      if (owner && (!carries(labels, kRunLabel, run_id) || !carries(labels, owner->label, owner->value))) continue;
      // An object the callback disowns is passed over without being counted or reported as a
      // failure.
      if (made && (k.counter == &t.containers || k.counter == &t.images) && !(*made)(k.word, id)) continue;
      auto r = request("DELETE", fmt::format("{}{}{}", k.remove_prefix, docker_api::encode(id), k.remove_suffix));
      if (!r) {
        t.failures.push_back(fmt::format("remove {} {}: {}", k.word, short_name(id), r.error().text()));
      } else if (r->status >= 200 && r->status <= 299) {
        ++*k.counter;
      } else if (r->status == 404) {
        // The object vanished between the listing and this request. The goal is reached, so it is
        // counted apart and is not a failure.
        ++t.already_gone;
      } else {
        t.failures.push_back(
            fmt::format("remove {} {}: HTTP {} {}", k.word, short_name(id), r->status, lossy_trimmed(r->body)));
      }
    }
  }
  return t;
}

// Works byte by byte and escapes all but unreserved URL characters, so "a/b:c" becomes
// "a%2Fb%3Ac". Escaping the slash keeps a name within a single path segment.
std::string docker_api::encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative char would index outside kHex for bytes above 127.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half comes first: 0x2F gives 2 and then 15, written as "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace vorn_engine
