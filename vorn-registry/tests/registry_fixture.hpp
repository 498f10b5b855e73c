/*
 * Feeds registry tests along two paths: create and write go through the registry's own API, while
 * raw and raw_exec reach the same file through plain SQLite, past the registry's checks. resource
 * and use only build values in memory; a test stores them itself. A failed setup step is reported
 * to GoogleTest with the error's own text.
 */
#pragma once
// Small builders for registry tests: a fresh registry in a temp dir, rows
// with sensible defaults, and a raw connection for shaping files by hand.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hosket_api/sqlite.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_test/support.hpp"

namespace vorn_registry::testing {

inline constexpr std::string_view kId = "0b3c6a7e-1f2d-4c5b-9a8e-7d6c5b4a3f21";

// The returned Registry is an open writer, so it must be dropped before another writer can open
// the same path.
inline Registry create(const std::filesystem::path& path, std::string_view id = kId) {
  auto r = Registry::create_writer(path, id);
  if (!r) ADD_FAILURE() << r.error().display();
  return std::move(*r);
}

inline hosket_api::sqlite::Connection raw(const std::filesystem::path& path) {
  auto c = hosket_api::sqlite::Connection::open_with_busy_timeout(path, std::chrono::seconds(1));
  if (!c) ADD_FAILURE() << c.error().diagnostic();
  return std::move(*c);
}

// Runs statements on a raw connection in one transaction.
inline void raw_exec(const std::filesystem::path& path, std::initializer_list<std::string_view> sqls) {
  auto c = raw(path);
  auto tx = c.begin_immediate();
  ASSERT_TRUE(tx) << tx.error().diagnostic();
  // A failing statement returns before the commit, so the file never keeps half of the list.
  for (auto sql : sqls) {
    auto r = tx->execute(sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().diagnostic();
  }
  ASSERT_TRUE(std::move(*tx).commit());
}

inline Resource resource(std::string id, std::string name, std::string workspace = "/w", std::string stack = "setup",
                         std::string generation = "g1", ResourceKind kind = ResourceKind::Container,
                         ResourceScope scope = ResourceScope::Machine, ResourceState state = ResourceState::Active,
                         Retention retention = Retention::Warm) {
  return Resource{std::move(id), kind,  std::move(name), std::move(stack), std::move(generation), scope,
                  std::move(workspace), 100.0, 100.0, state, retention};
}

inline ResourceUse use(const Resource& r, ResourceState state, std::string workspace = "", std::string stack = "",
                       std::string generation = "") {
  // An empty argument is taken from r: use(r, state, "/x") changes the workspace and keeps r's
  // stack and generation.
  return ResourceUse{r.id, workspace.empty() ? r.workspace : workspace, stack.empty() ? r.stack : stack,
                     generation.empty() ? r.generation : generation, 100.0, state};
}

// Writes everything in one committed transaction.
template <class F>
void write(Registry& reg, F&& body) {
  auto im = reg.begin_immediate();
  ASSERT_TRUE(im) << im.error().display();
  // A fatal assertion inside body returns from body alone, so the commit below still runs.
  body(*im);
  auto c = std::move(*im).commit();
  ASSERT_TRUE(c) << c.error().display();
}

// Evaluates expr once and, like ASSERT_TRUE, needs an enclosing function that returns void.
#define ASSERT_OK(expr)                                                 \
  do {                                                                  \
    auto&& _r = (expr);                                                 \
    ASSERT_TRUE(_r) << #expr << ": " << _r.error().display();           \
  } while (0)

}  // namespace vorn_registry::testing
