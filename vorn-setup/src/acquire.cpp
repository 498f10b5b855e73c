/*
 * Turns a setup locator, either an HTTPS URL or a local path, into a parsed setup document with
 * its provenance, and keeps one binary record per locator in a private cache directory. An online
 * acquisition fetches or reads the bytes, builds a CachedRecord, validates it, writes it to the
 * cache and only then returns the document; the cache is no fallback when the fetch fails. An
 * offline acquisition reads only the cache, where the header, digests and locators must all agree
 * before the body is parsed again. File work runs on the blocking pool, and locators are redacted
 * before they enter a record or provenance.
 */
#include "vorn_setup/acquire.hpp"

#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "hosket_api/http.hpp"
#include "hosket_api/platform/fs.hpp"
#include "vorn_core/compose/translate.hpp"
#include "text.hpp"

namespace vorn_setup {

namespace fs = hosket_api::platform::fs;
namespace ae = hosket_api::async_engine;
using Kind = SetupAcquireError::Kind;

std::string_view source_kind_text(SetupSourceKind kind) {
  return kind == SetupSourceKind::Https ? "https" : "local_file";
}

SetupAcquireError SetupAcquireError::http_status(std::uint16_t status) {
  SetupAcquireError e(Kind::HttpStatus);
  e.status_ = status;
  return e;
}

// Keeps the underlying I/O error with the failure. message() gives just the fixed text of the
// kind, so a caller that wants the cause has to take it from the error itself.
SetupAcquireError SetupAcquireError::filesystem(vorn_base::IoError error) {
  SetupAcquireError e(Kind::CacheFilesystem);
  e.io_ = std::move(error);
  return e;
}

// The status number is the one variable part of these texts. No locator, path or I/O detail goes
// in, so a message cannot carry a secret from a signed URL.
std::string SetupAcquireError::message() const {
  switch (kind_) {
    case Kind::LocatorInvalid: return "setup config locator is invalid";
    case Kind::CacheUnavailableOffline: return "setup config cache is unavailable offline";
    case Kind::CacheRecordCorrupt: return "setup config cache record is corrupt";
    case Kind::InputTooLarge: return "setup config input exceeds its byte limit";
    case Kind::InputNotUtf8: return "setup config input is not UTF-8";
    case Kind::DocumentInvalid: return "setup config document is invalid";
    case Kind::ResolvedLocatorInvalid: return "setup config resolved locator is invalid";
    case Kind::TransportUnavailable: return "setup config HTTPS transport is unavailable";
    case Kind::HttpStatus: return fmt::format("setup config HTTPS request returned status {}", status_);
    case Kind::ResponseRejected: return "setup config HTTPS response was rejected";
    case Kind::CacheFilesystem: return "setup config cache filesystem operation failed";
    case Kind::BlockingIncomplete: return "setup config blocking operation did not complete";
  }
  // Reached only if kind_ holds a value outside the enum. The switch has no default, which lets
  // the compiler warn when a new kind is added without a text.
  return "setup config acquisition failed";
}

// ---- locators ----------------------------------------------------------------

namespace {

// "sig" and "key" cover the signatures and keys of signed URLs (sig=,
// X-Amz-Signature=, X-Goog-Signature=, key=), which must never reach a record,
// a log or a message either.
constexpr std::string_view kSecretWords[] = {"token", "secret", "password", "apikey", "api_key", "auth",
                                             "credential", "sig", "key"};

// Handles one "name=value" piece of a query. The words match anywhere in the lowercased name, so
// "X-Amz-Signature=abc" becomes "X-Amz-Signature=[redacted]" through "sig", and a harmless
// "monkey=1" is redacted too through "key". A piece without "=" stays as it is.
std::string rewrite_piece(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::string(piece);
  const std::string_view name = piece.substr(0, eq);
  const std::string_view value = piece.substr(eq + 1);
  // An empty value has nothing to hide; the piece loses its "=", so "token=" becomes "token".
  if (value.empty()) return std::string(name);
  const std::string lower = ascii_lower(name);
  for (auto word : kSecretWords)
    if (lower.find(word) != std::string::npos) return fmt::format("{}=[redacted]", name);
  return std::string(piece);
}

}  // namespace

// Rewrites the query piece by piece and leaves the part before "?" alone: "a.toml?rev=2&token=x"
// gives "a.toml?rev=2&token=[redacted]". Redacting a redacted locator must change nothing, because
// SetupCache::read checks a stored resolved locator by running it through here again.
std::string redact_locator(std::string_view locator) {
  const auto q = locator.find('?');
  if (q == std::string_view::npos) return std::string(locator);
  std::string query;
  std::string_view rest = locator.substr(q + 1);
  for (;;) {
    const auto amp = rest.find('&');
    const std::string piece = rewrite_piece(rest.substr(0, amp));
    // The separator depends on what has been gathered so far, so empty pieces at the start of the
    // query vanish: "?&a=1" becomes "?a=1".
    if (!query.empty()) query += '&';
    query += piece;
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return fmt::format("{}?{}", locator.substr(0, q), query);
}

// Parses the URL as it was received and redacts afterwards, so the check sees the real value and
// the caller gets only the redacted one. A locator that parses as a local path is refused, since a
// remote answer must resolve to HTTPS.
std::expected<std::string, SetupAcquireError> validate_resolved_locator(std::string_view url) {
  auto parsed = vorn_core::setup::parse_setup_config_locator(url);
  if (!parsed || !std::holds_alternative<vorn_core::setup::HttpsLocator>(*parsed))
    return std::unexpected(SetupAcquireError(Kind::ResolvedLocatorInvalid));
  return redact_locator(url);
}

// The locator matters only for its file extension: ".yaml" or ".yml" selects the Compose
// translation, and any other name is parsed as TOML. A cached body must therefore be parsed with
// the same locator it was stored under.
std::expected<vorn_core::setup::SetupDocument, SetupAcquireError> parse_setup_document(std::string_view locator,
                                                                                      std::string_view text) {
  auto parsed = vorn_core::setup::parse_setup_config_locator(locator);
  if (!parsed) return std::unexpected(SetupAcquireError(Kind::LocatorInvalid));
  std::string_view name;
  if (const auto* https = std::get_if<vorn_core::setup::HttpsLocator>(&*parsed)) {
    name = https->url;
    // The query is cut so that "stack.yml?rev=2" still ends in ".yml". Without a "?" find gives
    // npos and the whole URL stays. A local path is not cut, as "?" can be part of a file name.
    name = name.substr(0, name.find('?'));
  } else {
    name = std::get<vorn_core::setup::LocalLocator>(*parsed).path;
  }
  const std::string lower = ascii_lower(name);
  const bool compose = lower.ends_with(".yaml") || lower.ends_with(".yml");
  if (compose) {
    auto doc = vorn_core::compose::translate::parse_and_translate_compose_yaml(text);
    if (!doc) return std::unexpected(SetupAcquireError(Kind::DocumentInvalid));
    return std::move(*doc);
  }
  auto doc = vorn_core::setup::parse_setup_document_toml(text);
  if (!doc) return std::unexpected(SetupAcquireError(Kind::DocumentInvalid));
  return std::move(*doc);
}

// ---- records -------------------------------------------------------------------

namespace {

// Ten characters and a closing NUL that belongs to the magic, so its length has to come from
// sizeof or the number 11, not from strlen.
constexpr char kMagic[11] = {'V', 'O', 'R', 'N', '-', 'S', 'E', 'T', 'U', 'P', '\0'};
// Stored in the header and compared for equality on reading. A record with any other version is
// refused as corrupt and not converted.
constexpr std::uint16_t kRecordVersion = 1;
// The header's fields in order: magic 11, version 2, source kind 1, resolved flag 1, locator
// digest 32, body digest 32, schema version 8, fetch time 8, together 95 bytes. The offsets in
// SetupCache::read (11, 13, 14, 15, 47, 79, 87) follow from this layout and must change together
// with serialize_record.
constexpr std::size_t kFixedHeaderBytes = 95;
// Reads of one record that may meet it replaced under them.
constexpr int kCacheReadAttempts = 16;

// A clock set before the epoch gives 0 here, as casting the negative count to unsigned would give
// a huge time.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Lowest byte first, whatever the machine's byte order: the value 258 in 2 bytes is written as 02
// 01. Higher bytes that do not fit are dropped, so callers must choose a width that holds the
// value.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The inverse of put_le. It does no bounds check; the caller must know that `at + bytes` lies
// within the input. The cast through unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the higher bytes.
std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

std::array<std::uint8_t, 32> digest_of(std::string_view text) { return hosket_api::hash::sha256_bytes(text).bytes(); }

std::string_view as_view(const std::array<std::uint8_t, 32>& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Shared by the checks on a stored record, so the caller learns that the record is unusable but
// not which check refused it.
const SetupAcquireError kCorrupt{Kind::CacheRecordCorrupt};

// Gives the kind byte a record of this locator must carry. The numbers have to match the values of
// SetupSourceKind, because serialize_record writes the enum's value and SetupCache::read compares
// it with this one.
std::expected<int, SetupAcquireError> locator_kind_byte(std::string_view locator) {
  auto parsed = vorn_core::setup::parse_setup_config_locator(locator);
  if (!parsed) return std::unexpected(kCorrupt);
  return std::holds_alternative<vorn_core::setup::HttpsLocator>(*parsed) ? 1 : 0;
}

}  // namespace

// Checks size and encoding before parsing, so each defect keeps its own error kind. The resolved
// locator is stored as given: the caller must have put it through validate_resolved_locator, or
// the record will not pass when it is read back.
std::expected<CachedRecord, SetupAcquireError> CachedRecord::from_fresh(std::string_view locator, std::string body,
                                                                        SetupSourceKind kind,
                                                                        std::optional<std::string> resolved) {
  if (body.size() > kMaxSetupBodyBytes) return std::unexpected(SetupAcquireError(Kind::InputTooLarge));
  if (!is_utf8(body)) return std::unexpected(SetupAcquireError(Kind::InputNotUtf8));
  auto doc = parse_setup_document(locator, body);
  if (!doc) return std::unexpected(doc.error());
  CachedRecord r;
  r.redacted_locator = redact_locator(locator);
  r.resolved_locator = std::move(resolved);
  // The digest covers the full locator, secrets included, while only the redacted text is stored.
  // Two signed URLs that differ just in their signature thus remain distinct.
  r.locator_sha256 = digest_of(locator);
  // Must come before the body is moved out on the next step, or the digest would be taken of a
  // moved-from string.
  r.body_sha256 = digest_of(body);
  r.body = std::move(body);
  r.schema_version = doc->version;
  r.fetched_at = now_seconds();
  r.source_kind = kind;
  return r;
}

// The last gate for both fresh and cached records. It recomputes the body digest and parses the
// body again instead of relying on the record's fields, and accepts schema version 1 alone, both
// in the record and in the parsed document. The record is taken by value because its strings move
// into the provenance.
std::expected<ResolvedSetupDocument, SetupAcquireError> CachedRecord::validated(CachedRecord record,
                                                                                std::string_view locator) {
  if (record.body.size() > kMaxSetupBodyBytes || record.schema_version != 1) return std::unexpected(kCorrupt);
  if (digest_of(record.body) != record.body_sha256 || !is_utf8(record.body)) return std::unexpected(kCorrupt);
  auto doc = parse_setup_document(locator, record.body);
  if (!doc || doc->version != 1) return std::unexpected(kCorrupt);
  ResolvedSetupDocument out;
  out.document = std::move(*doc);
  out.provenance.redacted_locator = std::move(record.redacted_locator);
  out.provenance.content_sha256 = hosket_api::hash::sha256_bytes(record.body).to_hex();
  out.provenance.resolved_locator = std::move(record.resolved_locator);
  out.provenance.schema_version = 1;
  out.provenance.fetched_at = record.fetched_at;
  out.provenance.source_kind = record.source_kind;
  return out;
}

// Reads a field of a 4-byte length followed by that many bytes, so "abc" takes 7 bytes. The
// position moves only on success.
std::expected<std::string, SetupAcquireError> WireReader::field(std::size_t limit) {
  // The position is compared with the size first because the subtraction is unsigned and would
  // wrap to a huge remainder otherwise. The length check below likewise relies on at least 4 bytes
  // being left.
  if (pos_ > bytes_.size() || bytes_.size() - pos_ < 4) return std::unexpected(kCorrupt);
  const std::uint64_t len = get_le(bytes_, pos_, 4);
  if (len > limit || bytes_.size() - pos_ - 4 < len) return std::unexpected(kCorrupt);
  std::string out(bytes_.substr(pos_ + 4, len));
  pos_ += 4 + len;
  return out;
}

// The body is returned without a UTF-8 check here; CachedRecord::validated does that once the
// digest has matched.
std::expected<std::string, SetupAcquireError> WireReader::bytes() { return field(kMaxSetupBodyBytes); }

std::expected<std::string, SetupAcquireError> WireReader::string() {
  auto s = field(kMaxRecordLocatorBytes);
  if (s && !is_utf8(*s)) return std::unexpected(kCorrupt);
  return s;
}

// Writes the fixed header and then three length-prefixed fields: redacted locator, resolved
// locator, body. It checks no limits itself; SetupCache::write bounds the fields beforehand, which
// also keeps each length within its 4 bytes.
std::string serialize_record(const CachedRecord& r) {
  std::string out(kMagic, sizeof kMagic);
  put_le(out, kRecordVersion, 2);
  out.push_back(static_cast<char>(r.source_kind));
  out.push_back(r.resolved_locator ? 1 : 0);
  out.append(as_view(r.locator_sha256));
  out.append(as_view(r.body_sha256));
  put_le(out, r.schema_version, 8);
  put_le(out, r.fetched_at, 8);
  // An absent resolved locator is still written, as a field of length 0, so the body is the third
  // field in each record. The flag byte in the header is what tells absence.
  const std::string_view resolved = r.resolved_locator ? std::string_view(*r.resolved_locator) : std::string_view();
  for (std::string_view field : {std::string_view(r.redacted_locator), resolved, std::string_view(r.body)}) {
    put_le(out, field.size(), 4);
    out.append(field);
  }
  return out;
}

// ---- the cache -------------------------------------------------------------------

std::expected<SetupCache, SetupAcquireError> SetupCache::under_state_dir(const std::filesystem::path& state_dir) {
  // The state directory comes first because the cache directory is created inside it. Both must
  // pass the owner-private check, and a failure of either leaves no SetupCache to use.
  if (auto r = fs::ensure_owner_private_directory(state_dir); !r)
    return std::unexpected(SetupAcquireError::filesystem(r.error()));
  auto dir = state_dir / "setup-cache";
  if (auto r = fs::ensure_owner_private_directory(dir); !r)
    return std::unexpected(SetupAcquireError::filesystem(r.error()));
  return SetupCache(std::move(dir));
}

// The name is built from the digest of the full locator, so no part of a URL or path shows up in
// the directory, and its length and characters do not depend on the locator.
std::filesystem::path SetupCache::record_path(std::string_view locator) const {
  return dir_ / fmt::format("setup-v1-{}.record", hosket_api::hash::sha256_bytes(locator).to_hex());
}

std::expected<ResolvedSetupDocument, SetupAcquireError> SetupCache::read(std::string_view locator) const {
  // A refresh replaces the record by rename, so a read can meet the old
  // record gone from its name once it has read it; the record that replaced
  // it is whole, and reading again reads that one. Bounded: a record that
  // keeps changing under every read is a filesystem fault.
  const auto path = record_path(locator);
  auto raw = fs::read_private_regular_file_bounded(path, kMaxRecordBytes);
  // Counts the first read as attempt one, so at most 16 reads happen in total. Only the
  // replaced-while-read error is retried; any other failure leaves the loop at once.
  for (int again = 1; !raw && fs::is_replaced_while_read(raw.error()) && again < kCacheReadAttempts; ++again)
    raw = fs::read_private_regular_file_bounded(path, kMaxRecordBytes);
  if (!raw) {
    // No record under this name is the ordinary case of a locator not acquired before, and so it
    // has a kind of its own, apart from real I/O faults.
    if (raw.error().kind == vorn_base::IoErrorKind::NotFound)
      return std::unexpected(SetupAcquireError(Kind::CacheUnavailableOffline));
    return std::unexpected(SetupAcquireError::filesystem(raw.error()));
  }
  // Owns the bytes that `f` and the WireReader view, so it has to live until the last field has
  // been copied out.
  const std::string file(raw->begin(), raw->end());
  const std::string_view f = file;
  if (f.size() > kMaxRecordBytes) return std::unexpected(kCorrupt);
  // From here each check first makes sure the file is long enough for the bytes it looks at, so a
  // truncated record ends as corrupt and not in a read past its end.
  if (f.size() < 11 || std::memcmp(f.data(), kMagic, 11) != 0) return std::unexpected(kCorrupt);
  if (f.size() < 13 || get_le(f, 11, 2) != kRecordVersion) return std::unexpected(kCorrupt);
  if (f.size() < 14) return std::unexpected(kCorrupt);
  const int kind = static_cast<unsigned char>(f[13]);
  if (kind > 1) return std::unexpected(kCorrupt);
  auto locator_kind = locator_kind_byte(locator);
  if (!locator_kind || *locator_kind != kind) return std::unexpected(kCorrupt);
  if (f.size() < 15) return std::unexpected(kCorrupt);
  const int flag = static_cast<unsigned char>(f[14]);
  if (flag > 1) return std::unexpected(kCorrupt);
  // Binds the content to the requested locator: a record copied or renamed to another locator's
  // file name is refused.
  if (f.size() < 47 || f.substr(15, 32) != as_view(digest_of(locator))) return std::unexpected(kCorrupt);
  if (f.size() < kFixedHeaderBytes) return std::unexpected(kCorrupt);
  CachedRecord r;
  r.source_kind = static_cast<SetupSourceKind>(kind);
  std::memcpy(r.locator_sha256.data(), f.data() + 15, 32);
  std::memcpy(r.body_sha256.data(), f.data() + 47, 32);
  r.schema_version = get_le(f, 79, 8);
  r.fetched_at = get_le(f, 87, 8);
  WireReader reader(f, kFixedHeaderBytes);
  auto redacted = reader.string();
  if (!redacted) return std::unexpected(kCorrupt);
  // Read even when the flag is 0, since the reader has to step over this field to reach the body.
  auto resolved = reader.string();
  if (!resolved) return std::unexpected(kCorrupt);
  if (flag == 1) {
    if (resolved->empty()) return std::unexpected(kCorrupt);
    r.resolved_locator = std::move(*resolved);
  }
  // The stored text must be exactly what redaction gives today. A change to the redaction rules
  // therefore makes existing records with affected locators unreadable until they are acquired
  // again.
  if (*redacted != redact_locator(locator)) return std::unexpected(kCorrupt);
  // A local file has no resolved URL, so a record claiming both contradicts itself.
  if (r.source_kind == SetupSourceKind::LocalFile && r.resolved_locator) return std::unexpected(kCorrupt);
  if (r.resolved_locator) {
    // The stored locator has to come back unchanged, which proves that it is a valid HTTPS locator
    // and that it was already redacted.
    auto again = validate_resolved_locator(*r.resolved_locator);
    if (!again || *again != *r.resolved_locator) return std::unexpected(kCorrupt);
  }
  r.redacted_locator = std::move(*redacted);
  auto body = reader.bytes();
  // The body must end exactly at the end of the file; bytes left over mean that the record is not
  // what serialize_record wrote.
  if (!body || reader.position() != f.size()) return std::unexpected(kCorrupt);
  r.body = std::move(*body);
  return CachedRecord::validated(std::move(r), locator);
}

// Applies the field limits that WireReader enforces on reading, so an oversized record is refused
// here and not stored only to be found corrupt later.
std::expected<void, SetupAcquireError> SetupCache::write(std::string_view locator, const CachedRecord& record) const {
  if (record.redacted_locator.size() > kMaxRecordLocatorBytes ||
      (record.resolved_locator && record.resolved_locator->size() > kMaxRecordLocatorBytes) ||
      record.body.size() > kMaxSetupBodyBytes)
    return std::unexpected(SetupAcquireError(Kind::InputTooLarge));
  const std::string bytes = serialize_record(record);
  if (bytes.size() > kMaxRecordBytes) return std::unexpected(SetupAcquireError(Kind::InputTooLarge));
  const auto final_path = record_path(locator);
  if (auto r = replace_through_temp_sibling(final_path, bytes, "-", "setup.record",
                                            "setup cache temporary-name space exhausted");
      !r)
    return std::unexpected(SetupAcquireError::filesystem(r.error()));
  return {};
}

// ---- HTTPS transport ---------------------------------------------------------------

// The platform client's text for a body over its limit.
constexpr std::string_view kBodyOverLimit = "HTTP response body exceeds limit";

struct HosketHttpTransport::Impl {
  hosket_api::http::Client client;
};

HosketHttpTransport::HosketHttpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
HosketHttpTransport::~HosketHttpTransport() = default;

std::expected<std::unique_ptr<HosketHttpTransport>, SetupAcquireError> HosketHttpTransport::create() {
  hosket_api::http::ClientLimits limits;
  limits.connect_timeout = std::chrono::seconds(10);
  limits.total_timeout = std::chrono::seconds(30);
  limits.read_timeout = std::chrono::seconds(10);
  limits.max_request_bytes = 0;
  limits.max_url_bytes = 8192;
  limits.max_response_bytes = kMaxSetupBodyBytes;
  limits.max_header_bytes = 16384;
  limits.max_headers = 64;
  // No redirect is followed, so a 200 comes from the requested URL itself. That is why fetch can
  // report the requested URL as the resolved one; allowing redirects would mean taking the final
  // URL from the response.
  limits.max_redirects = 0;
  auto client = hosket_api::http::Client::create(limits);
  if (!client) return std::unexpected(SetupAcquireError(Kind::ResponseRejected));
  return std::unique_ptr<HosketHttpTransport>(
      new HosketHttpTransport(std::make_unique<Impl>(Impl{std::move(*client)})));
}

// The transport must outlive the returned operation, which uses its client. The client's own
// response limit was fixed in create(); a smaller `body_limit` is compared only after the body has
// been read.
Async<std::expected<RemoteSetupResponse, RemoteFailure>> HosketHttpTransport::fetch(std::string url,
                                                                                   std::uint64_t body_limit) const {
  hosket_api::http::ClientRequest request;
  request.method = hosket_api::http::ClientMethod::Get;
  // Copied and not moved, since the URL is needed again for the response at the end.
  request.url = url;
  auto response = co_await impl_->client.execute(std::move(request));
  if (!response) {
    // A declared length over the body limit is refused as soon as the head
    // arrives; it is the body's limit all the same.
    const bool body_limit = response.error().message == kBodyOverLimit;
    co_return std::unexpected(
        RemoteFailure{body_limit ? RemoteTransportError::Rejected : RemoteTransportError::Transport, 0});
  }
  // Any status but 200 is a failure, other 2xx codes included, and the status travels along for
  // the error text.
  if (response->status() != 200) co_return std::unexpected(RemoteFailure{RemoteTransportError::Status, response->status()});
  auto body = co_await std::move(*response).into_bytes();
  if (!body || body->size() > body_limit) co_return std::unexpected(RemoteFailure{RemoteTransportError::Rejected, 0});
  co_return RemoteSetupResponse{std::move(*body), std::move(url)};
}

// ---- acquisition ---------------------------------------------------------------------

namespace {

// Runs a blocking callable off the async threads. The callable returns an expected of its own, so
// there are two layers: a failed join becomes BlockingIncomplete, while the callable's own result
// or error passes through unchanged.
template <class F>
Async<std::expected<typename std::invoke_result_t<F&>::value_type, SetupAcquireError>> on_blocking_pool(F f) {
  auto task = ae::launch_blocking(std::move(f));
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(SetupAcquireError(Kind::BlockingIncomplete));
  co_return std::move(*joined);
}

}  // namespace

namespace {

// Bytes as obtained, with neither encoding nor content checked yet. `resolved` is already
// validated and redacted, and is empty for a local file.
struct FreshBytes {
  std::string body;
  std::optional<std::string> resolved;
};

// Translates transport failures into acquisition errors: a status keeps its number, Transport
// becomes TransportUnavailable, and the rest ResponseRejected. The transport is held by reference
// and must outlive the operation.
Async<std::expected<FreshBytes, SetupAcquireError>> fetch_https(const SetupRemoteTransport& transport,
                                                                std::string locator) {
  auto fetched = co_await transport.fetch(std::move(locator), kMaxSetupBodyBytes);
  if (!fetched) {
    if (fetched.error().kind == RemoteTransportError::Status)
      co_return std::unexpected(SetupAcquireError::http_status(fetched.error().status));
    co_return std::unexpected(SetupAcquireError(
        fetched.error().kind == RemoteTransportError::Transport ? Kind::TransportUnavailable : Kind::ResponseRejected));
  }
  // Checked again because SetupRemoteTransport is an interface, and an implementation may ignore
  // the limit it was given.
  if (fetched->body.size() > kMaxSetupBodyBytes) co_return std::unexpected(SetupAcquireError(Kind::InputTooLarge));
  FreshBytes out{std::move(fetched->body), std::nullopt};
  if (fetched->url) {
    auto checked = validate_resolved_locator(*fetched->url);
    if (!checked) co_return std::unexpected(checked.error());
    out.resolved = std::move(*checked);
  }
  co_return out;
}

// Blocking. The document of fresh bytes, once its record is stored: the
// document counts as acquired only then.
std::expected<ResolvedSetupDocument, SetupAcquireError> store_fresh(const SetupCache& cache, const std::string& locator,
                                                                    FreshBytes fresh, SetupSourceKind kind) {
  auto record = CachedRecord::from_fresh(locator, std::move(fresh.body), kind, std::move(fresh.resolved));
  if (!record) return std::unexpected(record.error());
  // validated() consumes its record, while the write still needs a whole one, so the body exists
  // twice for a moment.
  CachedRecord copy = *record;
  // Validation comes before the write, so a record that a later read would refuse on these checks
  // never replaces a good one.
  auto document = CachedRecord::validated(std::move(*record), locator);
  if (!document) return std::unexpected(document.error());
  if (auto w = cache.write(locator, copy); !w) return std::unexpected(w.error());
  return document;
}

}  // namespace

// Rejects a bad locator before any I/O. The transport is held by reference and must stay alive
// until the operation ends, whereas the cache and the locator are copied into the blocking
// closures, so these do not depend on this coroutine's frame.
Async<std::expected<ResolvedSetupDocument, SetupAcquireError>> acquire_setup_document(
    const SetupRemoteTransport& transport, const SetupCache& cache, std::string locator,
    SetupAcquisitionPolicy policy) {
  auto parsed = vorn_core::setup::parse_setup_config_locator(locator);
  if (!parsed) co_return std::unexpected(SetupAcquireError(Kind::LocatorInvalid));
  if (policy == SetupAcquisitionPolicy::OfflineCacheOnly) {
    auto work = [cache, locator] { return cache.read(locator); };
    auto read = co_await on_blocking_pool(std::move(work));
    co_return read;
  }
  const bool https = std::holds_alternative<vorn_core::setup::HttpsLocator>(*parsed);
  const SetupSourceKind kind = https ? SetupSourceKind::Https : SetupSourceKind::LocalFile;
  // Only a starting value: each branch either assigns fetched bytes or returns its error, which is
  // why the bytes can be taken below without another check.
  std::expected<FreshBytes, SetupAcquireError> fresh = std::unexpected(SetupAcquireError(Kind::BlockingIncomplete));
  if (!https) {
    // The file is read in a blocking task of its own, and its record stored
    // in another: a plan dropped between the two stores nothing. Closures
    // are named before they are awaited: g++ 12 destroys a lambda temporary
    // of an awaited expression twice.
    auto work = [path = std::filesystem::path(std::get<vorn_core::setup::LocalLocator>(*parsed).path)]()
        -> std::expected<FreshBytes, SetupAcquireError> {
      auto file = fs::read_context_regular_file_bounded(path, kMaxSetupBodyBytes);
      if (!file) return std::unexpected(SetupAcquireError::filesystem(file.error()));
      return FreshBytes{std::string(file->bytes.begin(), file->bytes.end()), std::nullopt};
    };
    auto read = co_await on_blocking_pool(std::move(work));
    if (!read) co_return std::unexpected(read.error());
    fresh = std::move(*read);
  } else {
    // g++ 12 mishandles temporaries of a co_await inside a conditional
    // expression: one awaited operation per statement, named arguments only.
    auto fetched = co_await fetch_https(transport, locator);
    if (!fetched) co_return std::unexpected(fetched.error());
    fresh = std::move(*fetched);
  }
  // Marked mutable so that the body can be moved on into store_fresh; the closure can therefore be
  // run only once.
  auto work = [cache, locator, fresh = std::move(*fresh), kind]() mutable {
    return store_fresh(cache, locator, std::move(fresh), kind);
  };
  auto stored = co_await on_blocking_pool(std::move(work));
  co_return stored;
}

}  // namespace vorn_setup
