#include "vorn_engine/guest.hpp"

#include <fmt/format.h>

namespace vorn_engine {

namespace {

constexpr const char* kGuestHost = "127.0.0.1";

// The options ssh and scp both take, through "-i" KEY, the port under its
// flag (ssh's "-p", scp's "-P") and the "--" that ends the options, so that
// no operand after it (a user name from a manifest, a path) can be one.
std::vector<std::string> common_options(const std::filesystem::path& known_hosts, const std::filesystem::path& key_path,
                                        const char* port_flag, std::uint16_t port) {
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
          "-i",
          key_path.native(),
          port_flag,
          fmt::format("{}", port),
          "--"};
}

}  // namespace

std::vector<std::string> GuestSshCommand::args() const {
  auto a = common_options(known_hosts, key_path, "-p", port);
  a.push_back(fmt::format("{}@{}", user, kGuestHost));
  a.push_back(remote_command);
  return a;
}

std::vector<std::string> GuestScpCommand::args() const {
  auto a = common_options(known_hosts, key_path, "-P", port);
  // The path's bytes go unchanged; a relative one gets "./" so that a colon
  // in it never makes scp read it as a host.
  const std::string& local = local_path.native();
  a.push_back(local_path.is_absolute() ? local : "./" + local);
  a.push_back(fmt::format("{}@{}:{}", user, kGuestHost, remote_path));
  return a;
}

}  // namespace vorn_engine
