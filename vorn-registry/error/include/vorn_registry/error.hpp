#pragma once
// The one error type of the registry database. Its display form is the case
// name followed by the payload in parentheses (texts and paths quoted with
// escapes, numbers in decimal), or the bare name for a case without payload.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hosket_api/sqlite.hpp"
#include "vorn_base/io_error.hpp"

namespace vorn_registry {

enum class ErrorKind {
  Sql,
  Io,
  Uninitialized,
  LegacyImportRequired,
  UnsupportedSchema,
  BadRow,
  WriterAlreadyHeld,
  MigrationGuardHeld,
  ReplacedPath,
  InvalidSchema,
  ResourceIdentityConflict,
  ReservedMeta,
  InvalidCutoverMarker,
  CutoverRegistryMismatch,
  SourceDestinationAliased,
  SourceOwnershipLive,
  SourceOwnershipUnknown,
  ImportTargetExists,
  ReconciliationRequired,
  ReconciliationNotRequired,
  InsecureDirectory,
};

struct [[nodiscard]] Error {
  ErrorKind kind = ErrorKind::InvalidSchema;
  // Sql: the platform's error.
  std::optional<hosket_api::sqlite::Error> sql;
  // Io: the operating-system error.
  std::optional<vorn_base::IoError> io;
  // Uninitialized, WriterAlreadyHeld, MigrationGuardHeld, ReplacedPath,
  // SourceDestinationAliased, ImportTargetExists, InsecureDirectory.
  std::filesystem::path path;
  // LegacyImportRequired, UnsupportedSchema: the version;
  // SourceOwnershipLive, SourceOwnershipUnknown: the process id.
  std::uint32_t number = 0;
  // BadRow, ReservedMeta: the text, owned so the error outlives its source.
  std::string text;

  [[nodiscard]] static Error from_sql(hosket_api::sqlite::Error e);
  [[nodiscard]] static Error from_io(vorn_base::IoError e);
  [[nodiscard]] static Error bad_row(std::string_view fixed_text) { return with_text(ErrorKind::BadRow, fixed_text); }
  [[nodiscard]] static Error reserved_meta(std::string_view fixed_text) { return with_text(ErrorKind::ReservedMeta, fixed_text); }
  [[nodiscard]] static Error with_path(ErrorKind kind, std::filesystem::path p);
  [[nodiscard]] static Error with_number(ErrorKind kind, std::uint32_t n);
  [[nodiscard]] static Error plain(ErrorKind kind);

  // The display form, which is also the debug form.
  [[nodiscard]] std::string display() const;
  bool operator==(const Error&) const = default;

 private:
  [[nodiscard]] static Error with_text(ErrorKind kind, std::string_view t);
};

// The case name alone.
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind);

// A text in double quotes with backslash escapes for quotes, backslashes and
// control characters: the diagnostic rendering of texts and paths.
[[nodiscard]] std::string quoted(std::string_view text);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace vorn_registry
