/*
 * Test data goes in through write, which runs a callback inside an immediate transaction and
 * commits it; rows then reads the file back, with column and event_kinds built on top. Since rows
 * opens its own connection, it sees only committed data, so read after write has returned.
 * Failures are reported through gtest, not to the caller.
 */
#pragma once
// Small helpers shared by the registry actor, records and reconciliation
// tests: row builders and direct reads of a registry file through a second
// connection.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hosket_api/sqlite.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"

namespace registry_test {

namespace vr = vorn_registry;

inline constexpr std::string_view kRegistryId = "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21";

inline vr::Resource resource(std::string id, std::string name, vr::ResourceState state,
                             vr::ResourceKind kind = vr::ResourceKind::Container, std::string stack = "setup",
                             std::string workspace = "/w", vr::ResourceScope scope = vr::ResourceScope::Machine,
                             vr::Retention retention = vr::Retention::Warm, std::string generation = "g1") {
  // Initialisation is positional and its order differs from the parameters'; several neighbours
  // are strings, so a swap would still compile.
  return vr::Resource{std::move(id), kind,  std::move(name), std::move(stack), std::move(generation), scope,
                      std::move(workspace), 100.0, 100.0, state, retention};
}

inline vr::ResourceUse use_of(const vr::Resource& r) {
  return vr::ResourceUse{r.id, r.workspace, r.stack, r.generation, 100.0, r.state};
}

// Rows of a query on a fresh connection to the file, as texts (numbers in
// decimal).
inline std::vector<std::vector<std::string>> rows(const std::filesystem::path& db, const std::string& sql) {
  auto c = hosket_api::sqlite::Connection::open_with_busy_timeout(db, std::chrono::seconds(5));
  EXPECT_TRUE(c);
  std::vector<std::vector<std::string>> out;
  // EXPECT_TRUE records the failure but carries on, so this return keeps the failed result from
  // being dereferenced.
  if (!c) return out;
  auto got = c->query(sql, {}, 100000, 64 << 20);
  EXPECT_TRUE(got);
  if (!got) return out;
  for (auto& row : *got) {
    std::vector<std::string> cells;
    for (auto& v : row) {
      // Doubles get six decimals, so 100.0 reads as "100.000000"; a value of any other type
      // becomes the text "NULL", just like a stored string "NULL".
      if (auto* s = std::get_if<std::string>(&v)) cells.push_back(*s);
      else if (auto* i = std::get_if<std::int64_t>(&v)) cells.push_back(std::to_string(*i));
      else if (auto* d = std::get_if<double>(&v)) cells.push_back(std::to_string(*d));
      else cells.emplace_back("NULL");
    }
    out.push_back(std::move(cells));
  }
  return out;
}

inline std::vector<std::string> column(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  for (auto& r : rows(db, sql)) out.push_back(r.empty() ? "" : r[0]);
  return out;
}

inline std::vector<std::string> event_kinds(const std::filesystem::path& db) {
  return column(db, "SELECT kind FROM events ORDER BY id");
}

// Puts rows in one committed transaction.
template <class F>
void write(vr::Registry& reg, F f) {
  auto im = reg.begin_immediate();
  // A failed ASSERT leaves only this function: f is skipped, but the calling test runs on.
  ASSERT_TRUE(im) << im.error().display();
  // A fatal assertion inside f returns from f alone, and the commit below still happens.
  f(*im);
  auto done = std::move(*im).commit();
  ASSERT_TRUE(done) << done.error().display();
}

inline std::chrono::system_clock::time_point before_epoch() {
  return std::chrono::system_clock::time_point{} - std::chrono::seconds(5);
}
// 1000.25 s after the epoch; the quarter second is exact in a double.
inline std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::time_point{} + std::chrono::seconds(1000) + std::chrono::milliseconds(250);
}

}  // namespace registry_test
