// The test set-up starts a real Docker engine and imports a busybox image;
// this proves both are there before anything heavier relies on them.
#include <string>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

TEST(DockerSmoke, RunsAContainerFromTheTestImage) {
  VORN_REQUIRE_DOCKER();
  std::string out;
  const std::string cmd = "docker run --rm --label com.brannoc.vorn.test=smoke " +
                          vorn_test::test_image() + " echo vorn-smoke 2>&1";
  ASSERT_EQ(vorn_test::shell(cmd, &out), 0) << out;
  EXPECT_EQ(out, "vorn-smoke\n");
}
