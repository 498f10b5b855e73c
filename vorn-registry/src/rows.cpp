/*
 * Turns SQLite result rows into the registry's typed records, and turns label maps and id lists
 * into the JSON text stored beside them. A record decoder takes its columns by fixed position, so
 * the SELECT list must name them in exactly that order. Each column goes through a small reader
 * that checks its presence and stored type, and enumeration columns are then matched against the
 * words used for storage. Bad content comes back as a BadRow error whose text names the
 * expectation that failed. Nothing here keeps state between calls.
 */
#include "vorn_registry/rows.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vorn_base/try.hpp"

namespace vorn_registry {

namespace sq = hosket_api::sqlite;

// These words are the stored form that kind_from_word compares with, so changing one makes
// existing rows unreadable. The switch has no default, which lets a compiler warn when a new
// enumerator lacks a word.
std::string_view word(ResourceKind v) {
  switch (v) {
    case ResourceKind::Container: return "container";
    case ResourceKind::Volume: return "volume";
    case ResourceKind::Image: return "image";
    case ResourceKind::Builder: return "builder";
    case ResourceKind::Network: return "network";
  }
  // Reached only by a value outside the enumerators, which would then read back as a container.
  return "container";
}

std::string_view word(ResourceScope v) {
  switch (v) {
    case ResourceScope::Spec: return "spec";
    case ResourceScope::Stack: return "stack";
    case ResourceScope::Machine: return "machine";
  }
  return "spec";
}

// "active" is also the column default in the schema, so the two must stay equal.
std::string_view word(ResourceState v) {
  switch (v) {
    case ResourceState::Active: return "active";
    case ResourceState::Adopted: return "adopted";
    case ResourceState::Done: return "done";
    case ResourceState::Retired: return "retired";
  }
  return "active";
}

// A value other than Pinned is written as "warm", the schema's default. retention_from_word spells
// both words again, so change them together.
std::string_view word(Retention v) { return v == Retention::Pinned ? "pinned" : "warm"; }

namespace rows {
namespace {

// Gives null past the end of the row, so callers handle a missing column like one of the wrong
// type.
const sq::Value* at(const Row& row, std::size_t pos) { return pos < row.size() ? &row[pos] : nullptr; }

// Accepts 0 to 4294967295. A column that is no integer fails with "integer", while -1 or
// 4294967296 fails with `range_text`.
Result<std::uint32_t> process_id(const Row& row, std::size_t pos, std::string_view range_text) {
  auto v = integer(row, pos);
  if (!v) return std::unexpected(v.error());
  // Both bounds are compared as signed 64-bit numbers before narrowing; otherwise 4294967296 would
  // wrap to 0.
  if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected(Error::bad_row(range_text));
  return static_cast<std::uint32_t>(*v);
}

// The column's text as one of the words `from_word` knows; BadRow `what`
// for any other text.
template <class E>
Result<E> word_column(const Row& row, std::size_t pos, std::optional<E> (*from_word)(std::string_view),
                      std::string_view what) {
  // A column that holds no text fails as "text"; `what` is reserved for text that is an unknown
  // word.
  auto t = text(row, pos);
  if (!t) return std::unexpected(t.error());
  if (auto v = from_word(*t)) return *v;
  return std::unexpected(Error::bad_row(what));
}

Result<ResourceKind> kind(const Row& row, std::size_t pos) { return word_column(row, pos, &kind_from_word, "kind"); }

// A REAL column, or an INTEGER one widened, that holds a finite number;
// BadRow `what` for any other value (or none), `finite_what` for an infinite
// or NaN one.
Result<double> finite_real(const sq::Value* v, std::string_view what, std::string_view finite_what) {
  double d;
  if (v == nullptr) return std::unexpected(Error::bad_row(what));
  // SQLite may hand back a whole number as an integer, so 5 is read as 5.0. Integers beyond 2^53
  // can lose their low digits here.
  if (const auto* r = std::get_if<double>(v)) d = *r;
  else if (const auto* i = std::get_if<std::int64_t>(v)) d = static_cast<double>(*i);
  else return std::unexpected(Error::bad_row(what));
  if (!std::isfinite(d)) return std::unexpected(Error::bad_row(finite_what));
  return d;
}

}  // namespace

// Returns a copy, so the result outlives the row. NULL, a number or a missing column gives BadRow
// "text".
Result<std::string> text(const Row& row, std::size_t pos) {
  if (const auto* v = at(row, pos))
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::unexpected(Error::bad_row("text"));
}

// There is no conversion from REAL: a stored 3.0 is refused.
Result<std::int64_t> integer(const Row& row, std::size_t pos) {
  if (const auto* v = at(row, pos))
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  return std::unexpected(Error::bad_row("integer"));
}

Result<double> real(const Row& row, std::size_t pos) { return finite_real(at(row, pos), "real", "finite real"); }

// Only a present NULL gives an empty optional. A missing column is passed on as a null pointer and
// refused, so a row that is too short isn't mistaken for an unset time.
Result<std::optional<double>> optional_real(const Row& row, std::size_t pos) {
  const auto* v = at(row, pos);
  if (v != nullptr && std::holds_alternative<sq::Null>(*v)) return std::optional<double>();
  auto d = finite_real(v, "optional real", "finite optional real");
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}

// The match is exact, so "Volume" gives no kind. A new kind must join this list as well as word(),
// or its rows could be written but not read.
std::optional<ResourceKind> kind_from_word(std::string_view w) {
  for (auto k : {ResourceKind::Container, ResourceKind::Volume, ResourceKind::Image, ResourceKind::Builder,
                 ResourceKind::Network})
    if (word(k) == w) return k;
  return std::nullopt;
}

std::optional<ResourceScope> scope_from_word(std::string_view w) {
  for (auto s : {ResourceScope::Spec, ResourceScope::Stack, ResourceScope::Machine})
    if (word(s) == w) return s;
  return std::nullopt;
}

std::optional<ResourceState> state_from_word(std::string_view w) {
  for (auto s : {ResourceState::Active, ResourceState::Adopted, ResourceState::Done, ResourceState::Retired})
    if (word(s) == w) return s;
  return std::nullopt;
}

std::optional<Retention> retention_from_word(std::string_view w) {
  if (w == "warm") return Retention::Warm;
  if (w == "pinned") return Retention::Pinned;
  return std::nullopt;
}

Result<ResourceScope> scope(const Row& row, std::size_t pos) {
  return word_column(row, pos, &scope_from_word, "scope");
}

Result<ResourceState> state(const Row& row, std::size_t pos) {
  return word_column(row, pos, &state_from_word, "state");
}

Result<Retention> retention(const Row& row, std::size_t pos) {
  return word_column(row, pos, &retention_from_word, "retention");
}

// Positions follow the column order of the resources table, from id at 0 to retention at 10.
Result<Resource> resource(const Row& row) {
  VORN_TRY(id, text(row, 0));
  VORN_TRY(k, kind(row, 1));
  VORN_TRY(name, text(row, 2));
  VORN_TRY(stack, text(row, 3));
  VORN_TRY(gen, text(row, 4));
  VORN_TRY(sc, scope(row, 5));
  VORN_TRY(ws, text(row, 6));
  VORN_TRY(created, real(row, 7));
  VORN_TRY(used, real(row, 8));
  VORN_TRY(st, state(row, 9));
  VORN_TRY(ret, retention(row, 10));
  return Resource{std::move(*id), *k, std::move(*name), std::move(*stack), std::move(*gen), *sc,
                  std::move(*ws), *created, *used, *st, *ret};
}

Result<ResourceUse> resource_use(const Row& row) {
  VORN_TRY(id, text(row, 0));
  VORN_TRY(ws, text(row, 1));
  VORN_TRY(stack, text(row, 2));
  VORN_TRY(gen, text(row, 3));
  VORN_TRY(used, real(row, 4));
  VORN_TRY(st, state(row, 5));
  return ResourceUse{std::move(*id), std::move(*ws), std::move(*stack), std::move(*gen), *used, *st};
}

// proc_start at position 3 may be NULL; the other times must be finite numbers.
Result<Lease> lease(const Row& row) {
  VORN_TRY(id, text(row, 0));
  VORN_TRY(rid, text(row, 1));
  VORN_TRY(pid, process_id(row, 2, "pid"));
  VORN_TRY(start, optional_real(row, 3));
  VORN_TRY(acquired, real(row, 4));
  VORN_TRY(heartbeat, real(row, 5));
  VORN_TRY(ttl, real(row, 6));
  return Lease{std::move(*id), std::move(*rid), *pid, *start, *acquired, *heartbeat, *ttl};
}

// The lease ids are one JSON text in column 5, such as ["l1","l2"]. An empty array is valid and
// gives no ids.
Result<ExecutionSession> session(const Row& row) {
  VORN_TRY(id, text(row, 0));
  VORN_TRY(container, text(row, 1));
  VORN_TRY(engine, text(row, 2));
  VORN_TRY(pid, process_id(row, 3, "client pid"));
  VORN_TRY(start, optional_real(row, 4));
  VORN_TRY(ids_text, text(row, 5));
  std::vector<std::string> ids;
  // parse throws on malformed text; the catch turns that into the same BadRow as a wrong JSON
  // shape.
  try {
    auto j = nlohmann::json::parse(*ids_text);
    if (!j.is_array()) return std::unexpected(Error::bad_row("lease ids"));
    for (const auto& e : j) {
      if (!e.is_string()) return std::unexpected(Error::bad_row("lease ids"));
      ids.push_back(e.get<std::string>());
    }
  } catch (const std::exception&) {
    return std::unexpected(Error::bad_row("lease ids"));
  }
  return ExecutionSession{std::move(*id), std::move(*container), std::move(*engine), *pid, *start, std::move(ids)};
}

// The labels must be a JSON object whose values are strings; {"a":1} is refused instead of being
// converted.
Result<VolumeCreationIntent> intent(const Row& row) {
  VORN_TRY(name, text(row, 0));
  VORN_TRY(labels_text, text(row, 1));
  std::map<std::string, std::string> labels;
  try {
    auto j = nlohmann::json::parse(*labels_text);
    if (!j.is_object()) return std::unexpected(Error::bad_row("labels"));
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) return std::unexpected(Error::bad_row("labels"));
      labels[k] = v.get<std::string>();
    }
  } catch (const std::exception&) {
    return std::unexpected(Error::bad_row("labels"));
  }
  VORN_TRY(stack, text(row, 2));
  VORN_TRY(gen, text(row, 3));
  VORN_TRY(sc, scope(row, 4));
  VORN_TRY(ws, text(row, 5));
  return VolumeCreationIntent{std::move(*name), std::move(labels), std::move(*stack), std::move(*gen), *sc,
                              std::move(*ws)};
}

Result<Generation> generation(const Row& row) {
  VORN_TRY(ws, text(row, 0));
  VORN_TRY(stack, text(row, 1));
  VORN_TRY(digest, text(row, 2));
  VORN_TRY(created, real(row, 3));
  VORN_TRY(superseded, optional_real(row, 4));
  return Generation{std::move(*ws), std::move(*stack), std::move(*digest), *created, *superseded};
}

Result<Event> event(const Row& row) {
  VORN_TRY(id, integer(row, 0));
  VORN_TRY(at_, real(row, 1));
  VORN_TRY(k, text(row, 2));
  VORN_TRY(detail, text(row, 3));
  return Event{*id, *at_, std::move(*k), std::move(*detail)};
}


// An empty list gives "[]", which session() reads back. dump throws on text that isn't valid
// UTF-8, and that becomes an empty optional.
std::optional<std::string> lease_ids_json(const std::vector<std::string>& ids) {
  try {
    return nlohmann::json(ids).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The map is sorted by key, so equal label sets give identical text. An empty map gives "{}",
// which intent() accepts.
std::optional<std::string> labels_json(const std::map<std::string, std::string>& labels) {
  try {
    return nlohmann::json(labels).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace rows
}  // namespace vorn_registry
