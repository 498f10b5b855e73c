#pragma once
// Records, identifiers and file probes shared by the run store's tests.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::store::testing {

// The n-th run id of a test: a valid version-4 UUID text.
inline std::string run_id(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012u", n);
  return buf;
}

inline wire::RunRecord record(const std::string& id, double created_at = 1700000000.0) {
  wire::RunRecord r;
  r.id = id;
  r.engine = "act";
  r.workspace = "/home/dev/project";
  r.repository = "brannoc/vorn";
  r.sha = std::string(40, 'a');
  r.tree_digest = std::string(64, 'b');
  r.workflow = ".github/workflows/ci.yml";
  r.actor = "dev";
  r.event = "push";
  r.payload_sha256 = std::string(64, 'c');
  r.created_at = created_at;
  r.act_version = "1.2.3";
  r.runner_image = "registry.example/runner@sha256:" + std::string(64, 'd');
  r.timeout_secs = 7200;
  return r;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Permission bits of the path itself (links not followed).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace vorn_service::ci::store::testing
