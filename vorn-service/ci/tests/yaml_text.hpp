#pragma once
// The YAML value of a text the test writes; a text that does not read fails
// the test and gives an empty value.

#include <string_view>

#include <gtest/gtest.h>

#include "vorn_core/yaml_value.hpp"

namespace vorn_service::ci::test_yaml {

inline vorn_core::YamlValue parse(std::string_view text) {
  auto v = vorn_core::read_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v ? *v : vorn_core::YamlValue{};
}

}  // namespace vorn_service::ci::test_yaml
