#include "vorn_registry/registry.hpp"

namespace vorn_registry {

// The whole schema of version 5, one statement per ";". The file format of
// the registry depends on this text; change it only with the version.
const std::string_view kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS resources (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    stack TEXT NOT NULL,
    generation TEXT NOT NULL,
    scope TEXT NOT NULL,
    workspace TEXT NOT NULL,
    created_at REAL NOT NULL,
    last_used REAL NOT NULL,
    state TEXT NOT NULL DEFAULT 'active',
    retention TEXT NOT NULL DEFAULT 'warm'
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_resources_engine_identity ON resources(kind, name);
CREATE INDEX IF NOT EXISTS idx_resources_stack ON resources(stack);
CREATE INDEX IF NOT EXISTS idx_resources_state ON resources(state);
CREATE TABLE IF NOT EXISTS resource_uses (
    resource_id TEXT NOT NULL REFERENCES resources(id) ON DELETE CASCADE,
    workspace TEXT NOT NULL,
    stack TEXT NOT NULL,
    generation TEXT NOT NULL,
    last_used REAL NOT NULL,
    state TEXT NOT NULL DEFAULT 'active',
    PRIMARY KEY(resource_id, workspace, stack, generation)
);
CREATE INDEX IF NOT EXISTS idx_resource_uses_workspace ON resource_uses(workspace);
CREATE TABLE IF NOT EXISTS leases (
    id TEXT PRIMARY KEY,
    resource_id TEXT NOT NULL REFERENCES resources(id) ON DELETE CASCADE,
    pid INTEGER NOT NULL,
    proc_start REAL,
    acquired_at REAL NOT NULL,
    heartbeat_at REAL NOT NULL,
    ttl_seconds REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_leases_resource ON leases(resource_id);
CREATE TABLE IF NOT EXISTS execution_sessions (
    id TEXT PRIMARY KEY,
    container_id TEXT NOT NULL,
    engine_binary TEXT NOT NULL,
    client_pid INTEGER NOT NULL,
    client_start REAL,
    lease_ids TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS volume_creation_intents (
    name TEXT PRIMARY KEY,
    labels TEXT NOT NULL,
    stack TEXT NOT NULL,
    generation TEXT NOT NULL,
    scope TEXT NOT NULL,
    workspace TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS generations (
    workspace TEXT NOT NULL,
    stack TEXT NOT NULL,
    digest TEXT NOT NULL,
    created_at REAL NOT NULL,
    superseded_at REAL,
    PRIMARY KEY(workspace, stack, digest)
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at REAL NOT NULL,
    kind TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT ''
);
)sql";

}  // namespace vorn_registry
