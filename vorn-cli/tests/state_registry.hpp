#pragma once
// A state directory's registry seeded before a verb reads it: the directory
// made owner-only, a new registry file in it, and one transaction that the
// caller fills and that is committed unless the filling failed the test.

#include <filesystem>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"

namespace cli_test {

inline void seed_state_registry(const std::filesystem::path& state, std::string_view registry_id,
                                const std::function<void(vorn_registry::Immediate&)>& fill) {
  std::filesystem::create_directories(state);
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  auto reg = vorn_registry::Registry::create_writer(state / "registry.sqlite3", registry_id);
  ASSERT_TRUE(reg) << reg.error().display();
  auto tx = reg->begin_immediate();
  ASSERT_TRUE(tx);
  fill(*tx);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(std::move(*tx).commit());
}

}  // namespace cli_test
