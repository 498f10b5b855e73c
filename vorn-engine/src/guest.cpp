#include "vorn_engine/guest.hpp"

#include <fmt/format.h>

namespace vorn_engine {

namespace {

constexpr const char* kGuestHost = "127.0.0.1";

std::vector<std::string> common_options(const std::filesystem::path& known_hosts) {
  // Only the key pinned in the guest's known-hosts file is accepted; nothing
  // is ever added to it. Without a file no key is trusted at all.
  const bool pinned = !known_hosts.empty();
  return {"-F",
          "/dev/null",
          "-o",
          "BatchMode=yes",
          "-o",
          "IdentitiesOnly=yes",
          "-o",
          "PasswordAuthentication=no",
          "-o",
          "KbdInteractiveAuthentication=no",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          pinned ? "UserKnownHostsFile=" + known_hosts.native() : std::string("UserKnownHostsFile=/dev/null"),
          "-o",
          "GlobalKnownHostsFile=/dev/null",
          "-o",
          "UpdateHostKeys=no",
          "-o",
          "LogLevel=ERROR",
          "-i"};
}

}  // namespace

std::vector<std::string> GuestSshCommand::args() const {
  auto a = common_options(known_hosts);
  a.push_back(key_path.native());
  a.push_back("-p");
  a.push_back(fmt::format("{}", port));
  // "--" ends ssh's options: a user name from a manifest cannot be one.
  a.push_back("--");
  a.push_back(fmt::format("{}@{}", user, kGuestHost));
  a.push_back(remote_command);
  return a;
}

std::vector<std::string> GuestScpCommand::args() const {
  auto a = common_options(known_hosts);
  a.push_back(key_path.native());
  a.push_back("-P");
  a.push_back(fmt::format("{}", port));
  a.push_back("--");
  // The path's bytes go unchanged; a relative one gets "./" so that a colon
  // in it never makes scp read it as a host.
  const std::string& local = local_path.native();
  a.push_back(local_path.is_absolute() ? local : "./" + local);
  a.push_back(fmt::format("{}@{}:{}", user, kGuestHost, remote_path));
  return a;
}

}  // namespace vorn_engine
