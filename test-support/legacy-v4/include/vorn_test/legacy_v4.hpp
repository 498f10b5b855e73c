#pragma once
// A legacy version-4 state directory for tests, built from the version-4
// layout: the tables as the legacy implementation created them, the cutover
// marker that names the registry being handed over, and a directory that is
// private to its user. Tests add the rows they need.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hosket_api/sqlite.hpp"

namespace vorn_test {

// The version-4 layout as the legacy implementation created it.
inline const std::vector<std::string> kV4Schema = {
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE resources (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, stack TEXT NOT NULL, "
    "generation TEXT NOT NULL, scope TEXT NOT NULL, workspace TEXT NOT NULL, created_at REAL NOT NULL, "
    "last_used REAL NOT NULL, state TEXT NOT NULL DEFAULT 'active', retention TEXT NOT NULL DEFAULT 'warm')",
    "CREATE UNIQUE INDEX idx_resources_engine_identity ON resources(kind, name)",
    "CREATE TABLE resource_uses (resource_id TEXT NOT NULL REFERENCES resources(id) ON DELETE CASCADE, "
    "workspace TEXT NOT NULL, stack TEXT NOT NULL, generation TEXT NOT NULL, last_used REAL NOT NULL, "
    "state TEXT NOT NULL DEFAULT 'active', PRIMARY KEY(resource_id, workspace, stack, generation))",
    "CREATE TABLE leases (id TEXT PRIMARY KEY, resource_id TEXT NOT NULL REFERENCES resources(id) ON DELETE "
    "CASCADE, pid INTEGER NOT NULL, proc_start REAL, acquired_at REAL NOT NULL, heartbeat_at REAL NOT NULL, "
    "ttl_seconds REAL NOT NULL)",
    "CREATE TABLE execution_sessions (id TEXT PRIMARY KEY, container_id TEXT NOT NULL, engine_binary TEXT NOT "
    "NULL, client_pid INTEGER NOT NULL, client_start REAL, lease_ids TEXT NOT NULL)",
    "CREATE TABLE volume_creation_intents (name TEXT PRIMARY KEY, labels TEXT NOT NULL, stack TEXT NOT NULL, "
    "generation TEXT NOT NULL, scope TEXT NOT NULL, workspace TEXT NOT NULL)",
    "CREATE TABLE generations (workspace TEXT NOT NULL, stack TEXT NOT NULL, digest TEXT NOT NULL, created_at "
    "REAL NOT NULL, superseded_at REAL, PRIMARY KEY(workspace, stack, digest))",
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL NOT NULL, kind TEXT NOT NULL, detail "
    "TEXT NOT NULL DEFAULT '')",
};

// Runs the statements one by one outside any transaction on the database
// file, which is created when missing.
inline void run_sql(const std::filesystem::path& db, const std::vector<std::string>& statements) {
  auto c = hosket_api::sqlite::Connection::open_with_busy_timeout(db, std::chrono::seconds(1));
  ASSERT_TRUE(c) << c.error().diagnostic();
  for (const auto& s : statements) {
    auto r = c->query(s, {}, 1000, 1 << 20);
    ASSERT_TRUE(r) << s << ": " << r.error().diagnostic();
  }
}

// The cutover marker's text for the registry `id`.
inline std::string cutover_marker(std::string_view id) {
  return "{\"protocol\":1,\"registry_id\":\"" + std::string(id) + "\"}";
}

// Makes `dir` a legacy state directory (mode 0700) whose registry holds the
// version-4 tables, its meta rows (schema version 4, registry `id`) and then
// `rows`, with the cutover marker (mode 0600) beside it.
inline void make_legacy_v4(const std::filesystem::path& dir, std::string_view id,
                           const std::vector<std::string>& rows) {
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::vector<std::string> all = kV4Schema;
  all.push_back("INSERT INTO meta VALUES('schema_version','4'),('registry_id','" + std::string(id) + "')");
  all.insert(all.end(), rows.begin(), rows.end());
  run_sql(dir / "registry.sqlite3", all);
  std::FILE* f = std::fopen((dir / "ferl-cutover-v1.json").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string marker = cutover_marker(id);
  std::fwrite(marker.data(), 1, marker.size(), f);
  std::fclose(f);
  std::filesystem::permissions(dir / "ferl-cutover-v1.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace vorn_test
