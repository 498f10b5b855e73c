// The parts check over a table of the paths that tell its refusals apart.
#include "vorn_base/path_parts.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(PathParts, EveryPartMustBeAName) {
  struct Case {
    std::string_view path;
    bool names;
  };
  const Case cases[] = {
      {"a", true},       {"a/b/c.txt", true}, {".a/..b/c.", true}, {"a\\b", true}, {"", false},
      {"/a", false},     {"a/", false},       {"a//b", false},     {".", false},   {"..", false},
      {"a/./b", false},  {"a/../b", false},   {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn_base::parts_are_names(c.path), c.names) << c.path;
}

}  // namespace
