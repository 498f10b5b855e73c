#pragma once
// Records, identifiers and file probes shared by the run store's tests.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sample_record.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/ci/wire.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::store::testing {

// The n-th run id of a test: a valid version-4 UUID text.
inline std::string run_id(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012u", n);
  return buf;
}

inline wire::RunRecord record(const std::string& id, double created_at = 1700000000.0) {
  auto r = test_records::sample_record();
  r.id = id;
  r.created_at = created_at;
  return r;
}

// A fresh store in a temporary state directory with one run directory,
// `id`, and no record in it yet.
struct StoreFixture : ::testing::Test {
  vorn_test::TempDir state;
  Store store = Store::at(state.path());
  std::string id = run_id(1);
  void SetUp() override {
    auto opened = Store::open(state.path());
    ASSERT_TRUE(opened);
    store = *opened;
    std::filesystem::create_directories(store.run_dir(id));
  }
};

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
