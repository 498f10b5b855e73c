/*
 * Builds the registry's error values and renders them as text. Each factory starts from a bare
 * error of the given kind and fills the one payload field that belongs to it. The display form
 * switches on the kind to choose which field to print, so kind and payload must agree: a field set
 * for another kind is not shown. Text and path payloads share one quoting function.
 */
#include "vorn_registry/error.hpp"

#include <fmt/format.h>

#include "vorn_base/quoted.hpp"

namespace vorn_registry {

// The views point at string literals, so they stay valid for the whole program. The switch has no
// default, which lets a compiler warn when a new kind is not named here.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Sql: return "Sql";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Uninitialized: return "Uninitialized";
    case ErrorKind::LegacyImportRequired: return "LegacyImportRequired";
    case ErrorKind::UnsupportedSchema: return "UnsupportedSchema";
    case ErrorKind::BadRow: return "BadRow";
    case ErrorKind::WriterAlreadyHeld: return "WriterAlreadyHeld";
    case ErrorKind::MigrationGuardHeld: return "MigrationGuardHeld";
    case ErrorKind::ReplacedPath: return "ReplacedPath";
    case ErrorKind::InvalidSchema: return "InvalidSchema";
    case ErrorKind::ResourceIdentityConflict: return "ResourceIdentityConflict";
    case ErrorKind::ReservedMeta: return "ReservedMeta";
    case ErrorKind::InvalidCutoverMarker: return "InvalidCutoverMarker";
    case ErrorKind::CutoverRegistryMismatch: return "CutoverRegistryMismatch";
    case ErrorKind::SourceDestinationAliased: return "SourceDestinationAliased";
    case ErrorKind::SourceOwnershipLive: return "SourceOwnershipLive";
    case ErrorKind::SourceOwnershipUnknown: return "SourceOwnershipUnknown";
    case ErrorKind::ImportTargetExists: return "ImportTargetExists";
    case ErrorKind::ReconciliationRequired: return "ReconciliationRequired";
    case ErrorKind::ReconciliationNotRequired: return "ReconciliationNotRequired";
    case ErrorKind::InsecureDirectory: return "InsecureDirectory";
  }
  // Reached only for a value outside the enumeration.
  return "InvalidSchema";
}

std::string quoted(std::string_view s) { return vorn_base::debug_quoted(s); }

// The payload fields keep their empty defaults, which is all a kind without payload needs.
Error Error::plain(ErrorKind kind) {
  Error r;
  r.kind = kind;
  return r;
}

Error Error::from_sql(hosket_api::sqlite::Error e) {
  Error r = plain(ErrorKind::Sql);
  r.sql = std::move(e);
  return r;
}

Error Error::from_io(vorn_base::IoError e) {
  Error r = plain(ErrorKind::Io);
  r.io = std::move(e);
  return r;
}

Error Error::with_text(ErrorKind kind, std::string_view t) {
  Error r = plain(kind);
  // The assignment copies the characters, so the view may end right after the call.
  r.text = t;
  return r;
}

Error Error::with_path(ErrorKind kind, std::filesystem::path p) {
  Error r = plain(kind);
  r.path = std::move(p);
  return r;
}

Error Error::with_number(ErrorKind kind, std::uint32_t n) {
  Error r = plain(kind);
  r.number = n;
  return r;
}

// A version error with number 4 reads UnsupportedSchema(4), and a bad row reads BadRow("act run
// UUID").
std::string Error::display() const {
  const std::string name(error_kind_name(kind));
  switch (kind) {
    case ErrorKind::Sql:
      // An error of this kind built without its payload still renders, as Sql().
      return name + "(" + (sql ? sql->diagnostic() : std::string()) + ")";
    case ErrorKind::Io: {
      if (!io) return name + "()";
      const auto kind_name = vorn_base::io_error_kind_name(io->kind);
      // An error with a system code prints as Os with that code; one without prints as Custom.
      // Doubled braces in the format string come out as single ones.
      if (io->os_code)
        return fmt::format("{}(Os {{ code: {}, kind: {}, message: {} }})", name, *io->os_code, kind_name,
                           vorn_registry::quoted(io->message));
      return fmt::format("{}(Custom {{ kind: {}, error: {} }})", name, kind_name, vorn_registry::quoted(io->message));
    }
    case ErrorKind::Uninitialized:
    case ErrorKind::WriterAlreadyHeld:
    case ErrorKind::MigrationGuardHeld:
    case ErrorKind::ReplacedPath:
    case ErrorKind::SourceDestinationAliased:
    case ErrorKind::ImportTargetExists:
    case ErrorKind::InsecureDirectory:
      return name + "(" + vorn_registry::quoted(path.native()) + ")";
    case ErrorKind::LegacyImportRequired:
    case ErrorKind::UnsupportedSchema:
    case ErrorKind::SourceOwnershipLive:
    case ErrorKind::SourceOwnershipUnknown:
      return fmt::format("{}({})", name, number);
    case ErrorKind::BadRow:
    case ErrorKind::ReservedMeta:
      return name + "(" + vorn_registry::quoted(text) + ")";
    // Kinds without payload end here. A new kind that carries one needs its own case above, or its
    // payload is silently left out of the text.
    default:
      return name;
  }
}

}  // namespace vorn_registry
