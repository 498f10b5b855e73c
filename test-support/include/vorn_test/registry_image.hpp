#pragma once
// The test image in the loopback registry of the test set-up, under a name of
// the test's own, for the tests that need an image reference pinned by digest.

#include <string>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace vorn_test {

// Pushes the test image as `repo`:1 and sets `pinned` to `repo`@DIGEST. A
// push that gives no digest fails the test (fatally: call it inside
// ASSERT_NO_FATAL_FAILURE) with the step that brings the registry up.
inline void push_pinned_test_image(const std::string& repo, std::string& pinned) {
  std::string digest;
  ASSERT_EQ(push_test_image(repo + ":1", &digest), 0);
  ASSERT_EQ(digest.size(), 71u) << "push to the test registry failed (run scripts/test-docker.sh up): " << digest;
  pinned = repo + "@" + digest;
}

}  // namespace vorn_test
