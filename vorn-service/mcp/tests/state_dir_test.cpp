// The default state directory, each case in a child with its own
// environment, and the command line finding the same directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vorn_service/mcp/state_dir.hpp"
#include "vorn_test/support.hpp"

namespace {

// Checks default_state_dir against a table of environments: each row is applied in a child, whose
// status reports whether the path matched. A null member means unset, unlike an empty string.
struct EnvCase {
  const char* vorn_state_dir;
  const char* xdg_state_home;
  const char* home;
  std::string expected;
};

// Unsetting on null keeps a value inherited from the test runner from deciding the result.
void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

TEST(DefaultStateDir, TheFirstRuleThatApplies) {
  // With XDG_STATE_HOME empty, the path is the relative "vorn" and HOME is not consulted.
  const std::vector<EnvCase> cases = {
      {"/x", "/y", "/home/u", "/x"},
      {"", "/y", "/home/u", "/y/vorn"},
      {"", "", "", "vorn"},
      {"/x/\xff", nullptr, nullptr, "/x/\xff"},
      {nullptr, "/y", "/home/u", "/y/vorn"},
      {nullptr, "", "/home/u", "vorn"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/vorn"},
      {nullptr, nullptr, "/home/u/", "/home/u/.local/state/vorn"},
      {nullptr, nullptr, nullptr, "./.local/state/vorn"},
      {nullptr, nullptr, "", ".local/state/vorn"},
  };
  for (const auto& c : cases) {
    const int status = vorn_test::in_child([&] {
      set_or_unset("VORN_STATE_DIR", c.vorn_state_dir);
      set_or_unset("XDG_STATE_HOME", c.xdg_state_home);
      set_or_unset("HOME", c.home);
      // Compares text, because path equality would also accept "/home/u//.local/state/vorn" for
      // the "/home/u/" row.
      return vorn_service::mcp::default_state_dir().native() == c.expected ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "expected " << c.expected;
  }
}

}  // namespace
