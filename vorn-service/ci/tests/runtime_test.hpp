#pragma once
// The fixture of the tests that drive the CI's coroutines on a runtime of
// their own.

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"

namespace engine_test {

namespace hae = hosket_api::async_engine;

// A runtime of two worker threads with the I/O and timer drivers, made
// before each test and dropped after the test's own members.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = hae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    ASSERT_TRUE(built);
    rt.emplace(std::move(*built));
  }
  template <class T>
  T run(hae::Async<T> op) {
    return rt->block_on(std::move(op));
  }
  std::optional<hae::Runtime> rt;
};

}  // namespace engine_test
