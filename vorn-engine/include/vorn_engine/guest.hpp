#pragma once
// The argument lists and engines through which a manifest stack's macOS
// guest is reached: ssh runs a task inside the guest, scp copies a task
// payload into it. The guest is always addressed at 127.0.0.1 on its
// forwarded SSH port. A guest command runs like a docker call:
//
//   auto cmd = DockerEngine::from_parts(GuestSshEngine::system().program, ssh.args());
//   co_await cmd.stream(limits, sender, token);
//
// The options keep the child independent of the user's SSH configuration,
// never prompt, authenticate only with the given key and print only errors.
// The guest's host key is pinned in a per-guest known-hosts file that the
// operator provisions beside the daemon's guest identity; any other key is
// refused and the file is never written. Without such a file no host key is
// accepted, so nothing reaches an unauthenticated peer that happens to
// listen on the loopback port.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn_engine {

struct GuestSshCommand {
  std::string user;
  std::filesystem::path key_path;
  std::string remote_command;
  std::uint16_t port = 0;
  // Owner-private known-hosts file of this guest (in the state directory).
  std::filesystem::path known_hosts;

  // "-F" "/dev/null", the "-o" options, "-i" KEY "-p" PORT "--"
  // "USER@127.0.0.1" COMMAND.
  std::vector<std::string> args() const;
};

struct GuestScpCommand {
  std::string user;
  std::filesystem::path key_path;
  std::filesystem::path local_path;
  std::string remote_path;
  std::uint16_t port = 0;
  std::filesystem::path known_hosts;

  // The same options, "-i" KEY "-P" PORT "--" LOCAL "USER@127.0.0.1:REMOTE".
  std::vector<std::string> args() const;
};

struct GuestSshEngine {
  std::string program = "ssh";
  static GuestSshEngine system() { return {}; }
};

struct GuestScpEngine {
  std::string program = "scp";
  static GuestScpEngine system() { return {}; }
};

}  // namespace vorn_engine
