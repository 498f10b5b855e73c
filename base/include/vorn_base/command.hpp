#pragma once
// A fully prepared operating-system command and what it is made of: how each
// standard stream is connected, the child-side configuration applied between
// fork and exec, and the admission gate a session child passes right before
// it is spawned. Plain values: the process runner starts them, the layers
// above it build them.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_base/io_error.hpp"

namespace vorn_base {

// How a child's standard stream is connected.
enum class StdioMode : std::uint8_t {
  Inherit = 0,  // the child shares the parent's stream
  Piped = 1,    // a pipe whose other end the spawner holds
  Null = 2,     // the null device
};

// The child-side configuration, applied in the child before the program is
// executed.
struct ChildConfig {
  std::optional<std::int32_t> priority;  // nice value
  pid_t owner_pid = 0;                   // the process the child is bound to; 0 for none
  bool create_process_group = false;     // the child leads a new process group
  bool bind_to_owner = false;            // an owner-death supervisor watches owner and child
};

// What an admission gate hands out: any object; releasing the last copy gives
// the slot back.
using SpawnPermit = std::shared_ptr<void>;

// A caller-supplied gate passed right before a session child is spawned.
class SpawnAdmitter {
 public:
  virtual ~SpawnAdmitter() = default;
  // A permit, or the reason why the spawn may not happen.
  [[nodiscard]] virtual std::expected<SpawnPermit, IoError> admit() = 0;
};

// A shared handle to an admission gate.
using SpawnAdmission = std::shared_ptr<SpawnAdmitter>;

// The one description of a child, for blocking processes and sessions alike.
// The program is executed directly (no shell); a name without a slash is
// looked up in PATH (the child's PATH when the command sets one, else the
// caller's).
struct Command {
  Command() = default;
  explicit Command(std::string program_) : program(std::move(program_)) {}

  std::string program;
  std::vector<std::string> args;  // after the program, which is also argv[0]
  std::optional<std::filesystem::path> current_dir;
  bool env_clear = false;                                // start from an empty environment
  std::vector<std::pair<std::string, std::string>> env;  // applied in order; a later pair wins
  StdioMode stdin = StdioMode::Inherit;
  StdioMode stdout = StdioMode::Inherit;
  StdioMode stderr = StdioMode::Inherit;
  ChildConfig child;
  SpawnAdmission admission;  // sessions only: passed right before the spawn; may be empty

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Replaces the admission, releasing the previous one.
  Command& spawn_admission(SpawnAdmission next) {
    admission = std::move(next);
    return *this;
  }
};

}  // namespace vorn_base
