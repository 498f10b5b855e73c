#pragma once
// Asynchronous process sessions: one child whose standard output and
// standard error arrive as a bounded stream of byte chunks while the caller
// writes its standard input, asks for a kill and waits for its exit.
//
//   AsyncProcessBuilder b("docker");
//   b.args({"logs", "-f", name});
//   AsyncProcessSession session = std::move(b).session(options);
//   co_await session.start();
//   auto [control, output] = *std::move(session).into_parts();
//   while (auto event = co_await output.recv()) ...
//
// The session's tasks run on the process runner's own runtime, so every
// operation works when awaited from any other runtime.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "velquist/process_output_shutdown.hpp"
#include "velquist/session_options.hpp"
#include "velquist/session_process.hpp"
#include "velquist/spawn.hpp"
#include "velquist/types.hpp"

namespace velquist {

class AsyncProcessSession;

// A session child's command being assembled. A builder made from a program
// has no arguments, no environment, no directory, priority or admission, all
// flags off and all three streams piped.
class AsyncProcessBuilder {
 public:
  // A builder for `program`, as described above.
  explicit AsyncProcessBuilder(std::string program) : spec_(std::move(program)) {
    spec_.stdin = spec_.stdout = spec_.stderr = StdioMode::Piped;
  }
  // A builder over a command prepared by the caller, used as it is.
  explicit AsyncProcessBuilder(Command command) : spec_(std::move(command)) {}

  // Appends each argument in order.
  template <class Range>
  AsyncProcessBuilder& args(const Range& values) {
    for (const auto& v : values) spec_.args.emplace_back(v);
    return *this;
  }
  // Appends each argument of the list in order.
  AsyncProcessBuilder& args(std::initializer_list<std::string> values) {
    for (const auto& v : values) spec_.args.push_back(v);
    return *this;
  }
  // Sets the admission gate, releasing any earlier one.
  AsyncProcessBuilder& spawn_admission(SpawnAdmission admission) {
    spec_.spawn_admission(std::move(admission));
    return *this;
  }
  // The remaining fields are filled directly.
  Command& spec() { return spec_; }
  // The description as assembled so far.
  const Command& spec() const { return spec_; }

  // A session over this description, not yet started.
  AsyncProcessSession session(SessionOptions options) &&;

 private:
  Command spec_;
};

// The control half: commands to the session (through its SessionProcess) and
// the output-shutdown request. Releasing it releases the session.
class AsyncProcessSessionControl {
 public:
  // Takes over the session's handle.
  explicit AsyncProcessSessionControl(SessionProcess process) : process_(std::move(process)) {}

  // Asks the pumps to stop delivering output; cannot fail.
  void request_output_shutdown() const { process_.output_shutdown().request(); }

  // The session's handle, for the commands not forwarded below.
  SessionProcess& process() { return process_; }
  const SessionProcess& process() const { return process_; }

  // The methods below forward to the handle's, with the same promises.
  // `SessionProcess::write_stdin`.
  boost::asio::awaitable<std::expected<void, ProcessError>> write_stdin(std::string bytes) const {
    return process_.write_stdin(std::move(bytes));
  }
  // `SessionProcess::close_stdin`.
  boost::asio::awaitable<std::expected<void, ProcessError>> close_stdin() const { return process_.close_stdin(); }
  // `SessionProcess::kill`: the child alone.
  boost::asio::awaitable<std::expected<void, ProcessError>> kill() const { return process_.kill(); }
  // `SessionProcess::wait`: the raw wait status.
  boost::asio::awaitable<std::expected<int, ProcessError>> wait() const { return process_.wait(); }
  // The exit cell's current value, without waiting.
  SessionExitState exit_state() const { return process_.exit_state(); }
  // The session's output-shutdown signal.
  const SessionOutputShutdown& output_shutdown() const { return process_.output_shutdown(); }
  // The child's pid at spawn.
  std::uint32_t pid() const { return process_.pid(); }

 private:
  SessionProcess process_;
};

class AsyncProcessSession {
 public:
  // A session of `spec`, not started; the options are checked by `start`.
  AsyncProcessSession(Command spec, SessionOptions options)
      : spec_(std::move(spec)), options_(std::move(options)) {}

  // Checks the options, spawns the child and waits until it runs: success,
  // AlreadyStarted, Io (invalid options), Spawn (the spawn failed) or
  // NotRunning. A failed start may be retried and then spawns a new child.
  boost::asio::awaitable<std::expected<void, ProcessError>> start();

  // Both halves, or NotRunning when the session has not been started.
  [[nodiscard]] std::expected<std::pair<AsyncProcessSessionControl, AsyncProcessSessionOutput>, ProcessError> into_parts() &&;

  // Whether a start succeeded and the halves have not been taken.
  bool started() const { return control_.has_value(); }
  // The command each start spawns.
  const Command& spec() const { return spec_; }
  // The options each start uses.
  const SessionOptions& options() const { return options_; }

 private:
  Command spec_;
  SessionOptions options_;
  std::optional<AsyncProcessSessionControl> control_;
  std::optional<AsyncProcessSessionOutput> output_;
};

}  // namespace velquist
