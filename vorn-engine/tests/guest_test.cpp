// The guest's ssh and scp argument lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_engine/guest.hpp"

namespace {

using vorn_engine::GuestScpCommand;
using vorn_engine::GuestSshCommand;

// The argument list a command line of single-space-separated words stands
// for (none of the expected words holds a space).
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    out.emplace_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// What both commands pass before their own operands: no user configuration,
// no prompt, only the given key, and only this guest's pinned host key.
const std::vector<std::string> kOptions =
    words("-F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o PasswordAuthentication=no -o "
          "KbdInteractiveAuthentication=no -o StrictHostKeyChecking=yes -o "
          "UserKnownHostsFile=/state/guest-ssh/known_hosts-2222 -o GlobalKnownHostsFile=/dev/null -o "
          "UpdateHostKeys=no -o LogLevel=ERROR -i");

TEST(GuestCommands, SshArguments) {
  GuestSshCommand cmd{"admin", "/state/key", "uname", 2222, "/state/guest-ssh/known_hosts-2222"};
  auto expected = kOptions;
  for (const char* a : {"/state/key", "-p", "2222", "--", "admin@127.0.0.1", "uname"}) expected.push_back(a);
  EXPECT_EQ(cmd.args(), expected);
  EXPECT_EQ(cmd.args().size(), 27u);
}

TEST(GuestCommands, ScpArguments) {
  GuestScpCommand cmd{"admin", "/state/key", "/tmp/payload.tar", "/Users/admin/p.tar", 2222,
                      "/state/guest-ssh/known_hosts-2222"};
  auto expected = kOptions;
  for (const char* a : {"/state/key", "-P", "2222", "--", "/tmp/payload.tar", "admin@127.0.0.1:/Users/admin/p.tar"})
    expected.push_back(a);
  EXPECT_EQ(cmd.args(), expected);
}

TEST(GuestCommands, HostileInputStaysAnOperand) {
  // A user or path from a manifest that looks like an option comes after "--".
  GuestSshCommand ssh{"-oProxyCommand=touch /tmp/x", "/k", "id", 22, "/kh"};
  auto a = ssh.args();
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[a.size() - 3], "--");
  EXPECT_EQ(a[a.size() - 2], "-oProxyCommand=touch /tmp/x@127.0.0.1");

  GuestScpCommand scp{"u", "/k", "host:-rf\xff", "/r", 22, "/kh"};
  auto b = scp.args();
  EXPECT_EQ(b[b.size() - 2], "./host:-rf\xff");  // bytes unchanged, never read as a host

  // Without a known-hosts file no host key is trusted.
  GuestSshCommand unpinned{"u", "/k", "id", 22, {}};
  auto c = unpinned.args();
  EXPECT_EQ(c[11], "StrictHostKeyChecking=yes");
  EXPECT_EQ(c[13], "UserKnownHostsFile=/dev/null");
}

}  // namespace
