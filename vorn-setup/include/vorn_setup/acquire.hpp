#pragma once
// Acquiring a setup document: where it came from (provenance), the parsed
// document with its provenance, the acquisition error with its fixed
// messages, the remote transport that fetches HTTPS documents, the locator
// redaction that keeps query secrets out of records and messages, and the
// private cache of acquired documents under the state directory.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_base/io_error.hpp"
#include "vorn_core/setup.hpp"

namespace vorn_setup {

template <class T>
using Async = hosket_api::async_engine::Async<T>;

// Every document body is bounded before it is held.
inline constexpr std::size_t kMaxSetupBodyBytes = 1'048'576;
inline constexpr std::size_t kMaxRecordLocatorBytes = 8192;
inline constexpr std::size_t kMaxRecordBytes = 1'081'344;  // 1 MiB plus 32 KiB
inline constexpr int kTempNameAttempts = 32;

enum class SetupSourceKind : std::uint8_t { LocalFile = 0, Https = 1 };
// "local_file" or "https". Pure.
std::string_view source_kind_text(SetupSourceKind kind);

struct SetupProvenance {
  std::string redacted_locator;
  std::optional<std::string> resolved_locator;
  std::string content_sha256;  // of the raw document bytes
  std::uint64_t schema_version = 1;
  std::uint64_t fetched_at = 0;  // seconds since the epoch when the record was made
  SetupSourceKind source_kind = SetupSourceKind::LocalFile;
  bool operator==(const SetupProvenance&) const = default;
};

// Only ever made by validating a cache record.
struct ResolvedSetupDocument {
  vorn_core::setup::SetupDocument document;
  SetupProvenance provenance;
  bool operator==(const ResolvedSetupDocument&) const = default;
};

class [[nodiscard]] SetupAcquireError {
 public:
  enum class Kind : std::uint16_t {
    LocatorInvalid = 0,
    CacheUnavailableOffline = 1,
    CacheRecordCorrupt = 2,
    InputTooLarge = 3,
    InputNotUtf8 = 4,
    DocumentInvalid = 5,
    ResolvedLocatorInvalid = 6,
    TransportUnavailable = 7,
    HttpStatus = 8,
    ResponseRejected = 9,
    CacheFilesystem = 10,
    BlockingIncomplete = 11,
  };
  SetupAcquireError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  [[nodiscard]] static SetupAcquireError http_status(std::uint16_t status);
  // The operating-system error is kept for diagnostics; the message never
  // shows it.
  [[nodiscard]] static SetupAcquireError filesystem(vorn_base::IoError error);

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  const std::optional<vorn_base::IoError>& io_error() const { return io_; }
  // The fixed display text of the kind (with the HTTP status). Never fails.
  std::string message() const;
  bool operator==(const SetupAcquireError& o) const { return kind_ == o.kind_ && status_ == o.status_; }

 private:
  Kind kind_;
  std::uint16_t status_ = 0;
  std::optional<vorn_base::IoError> io_;
};

// The locator with the values of secret-looking query pieces replaced by
// "[redacted]". Never fails.
std::string redact_locator(std::string_view locator);
// An HTTPS locator, redacted; anything else is ResolvedLocatorInvalid.
[[nodiscard]] std::expected<std::string, SetupAcquireError> validate_resolved_locator(std::string_view url);
// Compose ("*.yaml", "*.yml" by the locator's name) or setup TOML.
[[nodiscard]] std::expected<vorn_core::setup::SetupDocument, SetupAcquireError> parse_setup_document(std::string_view locator,
                                                                                      std::string_view text);

// ---- remote transport --------------------------------------------------------

struct RemoteSetupResponse {
  std::string body;
  std::optional<std::string> url;  // the URL the body came from
};
enum class RemoteTransportError : std::uint8_t { Transport, Status, Rejected };
struct [[nodiscard]] RemoteFailure {
  RemoteTransportError kind = RemoteTransportError::Transport;
  std::uint16_t status = 0;  // for Status
};

class SetupRemoteTransport {
 public:
  virtual ~SetupRemoteTransport() = default;
  // The body of one GET of `url` of at most `body_limit` bytes; Transport,
  // Status (any status but 200) or Rejected otherwise.
  virtual Async<std::expected<RemoteSetupResponse, RemoteFailure>> fetch(std::string url,
                                                                        std::uint64_t body_limit) const = 0;
};

// One bounded GET through the platform HTTP client: no redirects, only
// status 200 is a document.
class HosketHttpTransport final : public SetupRemoteTransport {
 public:
  // ResponseRejected when the platform HTTP client cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<HosketHttpTransport>, SetupAcquireError> create();
  Async<std::expected<RemoteSetupResponse, RemoteFailure>> fetch(std::string url,
                                                                std::uint64_t body_limit) const override;
  ~HosketHttpTransport() override;

 private:
  struct Impl;
  explicit HosketHttpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- the document cache -------------------------------------------------------

struct CachedRecord {
  std::string redacted_locator;
  std::optional<std::string> resolved_locator;
  std::string body;
  std::array<std::uint8_t, 32> locator_sha256{};
  std::array<std::uint8_t, 32> body_sha256{};
  std::uint64_t schema_version = 1;
  std::uint64_t fetched_at = 0;
  SetupSourceKind source_kind = SetupSourceKind::LocalFile;

  // From fresh bytes: InputTooLarge, InputNotUtf8, or the parser's
  // LocatorInvalid / DocumentInvalid.
  [[nodiscard]] static std::expected<CachedRecord, SetupAcquireError> from_fresh(std::string_view locator, std::string body,
                                                                   SetupSourceKind kind,
                                                                   std::optional<std::string> resolved);
  // The document it answers; any defect is CacheRecordCorrupt.
  [[nodiscard]] static std::expected<ResolvedSetupDocument, SetupAcquireError> validated(CachedRecord record,
                                                                           std::string_view locator);
};

// Reads length-prefixed fields of a record, never past the end.
class WireReader {
 public:
  WireReader(std::string_view bytes, std::size_t position) : bytes_(bytes), pos_(position) {}
  [[nodiscard]] std::expected<std::string, SetupAcquireError> bytes();   // at most 1 MiB
  [[nodiscard]] std::expected<std::string, SetupAcquireError> string();  // at most 8192 bytes of UTF-8
  std::size_t position() const { return pos_; }

 private:
  [[nodiscard]] std::expected<std::string, SetupAcquireError> field(std::size_t limit);
  std::string_view bytes_;
  std::size_t pos_;
};

// One checked record file per locator text in "setup-cache".
class SetupCache {
 public:
  // Makes the state directory and its "setup-cache" owner-private.
  [[nodiscard]] static std::expected<SetupCache, SetupAcquireError> under_state_dir(const std::filesystem::path& state_dir);
  // The record file of a locator, named by its digest. Pure.
  std::filesystem::path record_path(std::string_view locator) const;
  // Blocking. The validated document of the locator's record;
  // CacheUnavailableOffline when there is none, CacheFilesystem for a read
  // failure, CacheRecordCorrupt for any defect of its bytes.
  [[nodiscard]] std::expected<ResolvedSetupDocument, SetupAcquireError> read(std::string_view locator) const;
  // Blocking. Replaces the locator's record atomically, owner-private;
  // InputTooLarge over the record bound, CacheFilesystem for a write failure.
  [[nodiscard]] std::expected<void, SetupAcquireError> write(std::string_view locator, const CachedRecord& record) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit SetupCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// The record's file bytes (exposed for tests that tamper with records).
std::string serialize_record(const CachedRecord& record);

enum class SetupAcquisitionPolicy : std::uint8_t { OnlineRefresh, OfflineCacheOnly };

// Reads (refresh) or reuses (offline) the document of `locator`, writing the
// cache record on a refresh; every failure is the acquisition error of its
// step (LocatorInvalid, the transport's, the document's, the cache's).
Async<std::expected<ResolvedSetupDocument, SetupAcquireError>> acquire_setup_document(
    const SetupRemoteTransport& transport, const SetupCache& cache, std::string locator,
    SetupAcquisitionPolicy policy);

}  // namespace vorn_setup
