#pragma once
// Helpers shared by the registry's modules: a read-only connection, bounded
// queries that report registry errors, counts, limit clamping, keyset pages,
// the first column's texts, the schema version's number and the meta table's
// keys.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/sqlite.hpp"
#include "vorn_registry/error.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_registry/rows.hpp"

namespace vorn_registry::support {

namespace sq = hosket_api::sqlite;

// The keys of the registry's meta table.
inline constexpr std::string_view kMetaSchemaVersion = "schema_version";
inline constexpr std::string_view kMetaRegistryId = "registry_id";
inline constexpr std::string_view kMetaReconciliation = "migration.reconciliation_required";

// A read-only connection to the database file with the registry's busy
// timeout.
[[nodiscard]] inline Result<sq::Connection> open_read_only(const std::filesystem::path& path) {
  auto c = sq::Connection::open_read_only_with_busy_timeout(path, kBusyTimeout);
  if (!c) return std::unexpected(Error::from_sql(c.error()));
  return std::move(*c);
}

template <class Q>
[[nodiscard]] Result<std::vector<sq::Row>> query(Q& on, std::string_view sql, const std::vector<sq::Value>& params,
                                   std::uint64_t max_rows, std::uint64_t max_bytes) {
  auto r = on.query(sql, params, max_rows, max_bytes);
  if (!r) return std::unexpected(Error::from_sql(r.error()));
  return std::move(*r);
}

// The first column of the single row as a count of at least 0.
template <class Q>
[[nodiscard]] Result<std::uint64_t> count(Q& on, std::string_view sql, const std::vector<sq::Value>& params,
                            std::uint64_t max_bytes, std::string_view bad_text) {
  auto rows = query(on, sql, params, 1, max_bytes);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty()) return std::unexpected(Error::bad_row(bad_text));
  const auto* n = std::get_if<std::int64_t>(&rows->front().front());
  if (n == nullptr || *n < 0) return std::unexpected(Error::bad_row(bad_text));
  return static_cast<std::uint64_t>(*n);
}

// True when the statement gives a row.
template <class Q>
[[nodiscard]] Result<bool> exists(Q& on, std::string_view sql, const std::vector<sq::Value>& params, std::uint64_t max_bytes) {
  auto rows = query(on, sql, params, 1, max_bytes);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

inline std::uint32_t effective_limit(std::uint32_t limit) {
  if (limit == 0) return 1;
  return limit > kMaxPageLimit ? kMaxPageLimit : limit;
}

// Runs a page statement whose last parameter is the LIMIT (effective limit
// plus one, to tell whether more rows follow) and decodes the first
// `limit` rows; the look-ahead row is never decoded.
template <class T, class Cursor, class Q, class Decode, class KeyOf>
[[nodiscard]] Result<Page<T, Cursor>> keyset_page(Q& on, std::string_view sql, std::vector<sq::Value> params,
                                    std::uint32_t requested_limit, Decode decode, KeyOf key_of) {
  const std::uint32_t limit = effective_limit(requested_limit);
  params.emplace_back(static_cast<std::int64_t>(limit) + 1);
  auto rows = query(on, sql, params, static_cast<std::uint64_t>(limit) + 1, kPageMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  Page<T, Cursor> page;
  const bool more = rows->size() > limit;
  const std::size_t n = more ? limit : rows->size();
  page.items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto item = decode((*rows)[i]);
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  if (more) page.next = key_of(page.items.back());
  return page;
}

// The text in the first column of every row, in order.
[[nodiscard]] inline Result<std::vector<std::string>> first_texts(const std::vector<sq::Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto t = rows::text(r, 0);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// An unsigned decimal 32-bit number, a leading "+" allowed.
[[nodiscard]] inline std::optional<std::uint32_t> parse_version(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the exclusive lock of the file at `lock_path` (created when absent)
// without waiting; while another holds it, `held` naming `shown`.
[[nodiscard]] Result<OwnedFileLock> lock_or_refuse(const std::filesystem::path& lock_path, ErrorKind held,
                                                   const std::filesystem::path& shown);

}  // namespace vorn_registry::support
