// The test set-up starts a real Docker engine and imports a busybox image;
// this proves both are there before anything heavier relies on them.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p))
    if (out) out->append(buf, n);
  return ::pclose(p);
}

}  // namespace

TEST(DockerSmoke, RunsAContainerFromTheTestImage) {
  if (run("docker info >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "no Docker engine answers in CI";
    GTEST_SKIP() << "no Docker engine answers (run scripts/test-docker.sh up)";
  }
  const char* image = std::getenv("VORN_TEST_IMAGE");
  std::string out;
  const std::string cmd = std::string("docker run --rm --label com.brannoc.vorn.test=smoke ") +
                          (image ? image : "vorn-test-busybox:1") + " echo vorn-smoke 2>&1";
  ASSERT_EQ(run(cmd, &out), 0) << out;
  EXPECT_EQ(out, "vorn-smoke\n");
}
