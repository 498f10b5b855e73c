/*
 * Carries a client's CI requests to the daemon and, for a submission, prepares the copy of the
 * workspace the daemon will take over. Calls go through ci_call, which encodes the request, picks
 * a deadline, and turns the reply into a typed value or an Error. A submission first runs
 * stage_held: local checks, a fresh staging directory, a lock on it, then the snapshot. ci_submit
 * keeps that lock in its own frame until the daemon has answered, while stage_submission hands
 * back just the request.
 */
#include "vorn_service/ci/ci_calls.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "vorn_service/ci/pins.hpp"
#include "vorn_service/ci/staging.hpp"
#include "vorn_service/ci/snapshot.hpp"

namespace vorn_service::ci::client {
namespace {

namespace ae = hosket_api::async_engine;
namespace dw = vorn_service::wire;
using vorn_service::Error;
using vorn_service::client::Client;
using R = wire::CiRequest;

// Removes a staging directory; a failure, for instance because the daemon
// already moved its snapshot away, is ignored.
void remove_staging(const std::filesystem::path& dir) { store::remove_tree(dir); }

// The lock this client holds on its staging directory while it lives. The
// file is made unnamed, locked, and only then given its name, so the daemon
// never sees it free while the client is still there. Where the file system
// offers no unnamed files there is no lock file, and the directory is kept
// until the daemon's next start as before.
class StagingHold {
 public:
  explicit StagingHold(const std::filesystem::path& dir) {
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs this process starts: a
    // child that inherited it would hold the directory beyond the client's life.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return;
    fd_ = fd;
    // An unnamed file has no path to link from; following its entry under /proc gives linkat the
    // open file itself.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const auto named = dir / std::string(store::kStagingLock);
    // A failed lock or link, for instance because the name is already there, closes the
    // descriptor, and the object then holds nothing. The constructor reports neither case, so
    // staging goes on without a lock.
    if (::flock(fd, LOCK_EX) != 0 ||
        ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0)
      release();
  }
  ~StagingHold() { release(); }
  // The source is left at -1, so its destructor does not close the descriptor that now belongs to
  // this object.
  StagingHold(StagingHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StagingHold& operator=(StagingHold&&) = delete;
  StagingHold(const StagingHold&) = delete;
  StagingHold& operator=(const StagingHold&) = delete;

 private:
  // Closing the last descriptor of the open file drops its flock; the named file stays in the
  // directory. The reset to -1 makes a second call harmless.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// A request together with the lock on the directory it names: whoever destroys this value lets the
// directory go.
struct Staged {
  wire::SubmitRequest request;
  StagingHold hold;
};

// Runs the refusals that need no copy first, then creates the directory, locks it and fills it. On
// success the lock moves out with the request; on an early return the local hold releases it.
Async<Result<Staged>> stage_held(std::filesystem::path state_dir, SubmitOptions options) {
  auto resolved = resolve(options);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (auto checked = check_submission(options, *resolved); !checked)
    co_return std::unexpected(std::move(checked.error()));
  // The daemon of this build refuses every submission when the build has no
  // engine pins: the copy is not paid for first.
  if (!pins::engine_image()) co_return std::unexpected(wire::CiError::refused(std::string(pins::kNoEnginePins)).into_error());
  // The identifier names the directory under the staging root and is also sent in the request,
  // which is how the two are matched.
  auto id = co_await wire::new_uuid();
  if (!id) co_return std::unexpected(std::move(id.error()).into_error());
  const std::filesystem::path staging = store::staging_root(state_dir) / *id;
  std::error_code made;
  std::filesystem::create_directories(staging, made);
  if (made) co_return std::unexpected(Error::io(vorn_base::IoError::from_errno(made.value())));
  // Taken before the copy starts, so the directory is already held while the snapshot is being
  // written.
  StagingHold hold(staging);
  // The copy runs on a blocking thread to keep the async engine free. The captures are copies, so
  // the work refers to nothing in this coroutine's frame.
  auto task = ae::launch_blocking([root = resolved->head.root, destination = staging / "source", base = resolved->base] {
    return snapshot::snapshot(root, destination, base);
  });
  // Two results are nested here: the outer one says whether the task could be joined, the inner
  // one whether the snapshot succeeded.
  auto done = co_await task.join();
  if (!done) co_return std::unexpected(Error::actor_closed());
  if (!*done) {
    remove_staging(staging);
    co_return std::unexpected(Error::ci(std::string(wire::kRefused), "snapshot failed: " + done->error().text()));
  }
  std::string actor = options.actor ? *options.actor : detect_actor();
  co_return Staged{submission(options, *resolved, std::move(actor), **done, *id), std::move(hold)};
}

}  // namespace

// Chooses the time a CI call may take. Retry, report and the three runner cache actions get the
// slow deadline; other requests, a submission among them, get the ordinary one.
std::chrono::seconds ci_deadline(const wire::CiRequest& request) {
  if (std::holds_alternative<R::Retry>(request.value) || std::holds_alternative<R::Report>(request.value))
    return kSlowCiDeadline;
  if (auto* runners = std::get_if<R::Runners>(&request.value)) {
    const auto& a = runners->action.value;
    using A = wire::RunnerAction;
    if (std::holds_alternative<A::PruneCache>(a) || std::holds_alternative<A::CacheUsage>(a) ||
        std::holds_alternative<A::ClearCache>(a))
      return kSlowCiDeadline;
  }
  return kCiDeadline;
}

// Sends one CI request and decodes the answer. A CiReply becomes T, a CiErrorReply becomes
// Error::Ci with the daemon's code and message, and an undecodable or different reply is a
// protocol error. Callers such as ci_submit rely on that split to tell a daemon's refusal from a
// failed exchange.
template <class T>
Async<Result<T>> ci_call(const Client& client, const wire::CiRequest& request, Reader<T> reader) {
  std::string text = wire::to_compact(request);
  // Empty text is taken as a failed encoding, and nothing is sent.
  if (text.empty()) co_return std::unexpected(Error::protocol("ci request encode"));
  dw::Request out = vorn_service::client::new_request(dw::op::kCi);
  out.set_ci_request(std::move(text));
  auto answered = co_await client.call_within(out, ci_deadline(request));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  if (auto* ok = std::get_if<dw::CiReply>(&*answered)) {
    std::expected<T, std::string> value;
    // A log dump reads page after page: its pages skip the document tree.
    if constexpr (std::is_same_v<T, reply::LogsReply>) value = reply::logs_reply_from_text(ok->ci_reply);
    else value = reply::from_text<T>(ok->ci_reply, reader);
    if (!value) co_return std::unexpected(Error::protocol("ci reply decode"));
    co_return std::move(*value);
  }
  if (auto* failed = std::get_if<dw::CiErrorReply>(&*answered)) {
    auto error = reply::from_text<reply::ErrorReply>(failed->ci_reply, reply::read_error_reply);
    if (!error) co_return std::unexpected(Error::protocol("ci error decode"));
    co_return std::unexpected(Error::ci(std::move(error->code), std::move(error->message)));
  }
  co_return std::unexpected(Error::protocol("unexpected ci response"));
}

// The template's body lives in this source file, so callers elsewhere can link just the reply
// types instantiated here. A new reply type needs its own line below.
#define VORN_CI_CALL(T) template Async<Result<T>> ci_call<T>(const Client&, const wire::CiRequest&, Reader<T>);
VORN_CI_CALL(reply::ListReply)
VORN_CI_CALL(reply::RunView)
VORN_CI_CALL(reply::LogsReply)
VORN_CI_CALL(reply::CancelReply)
VORN_CI_CALL(reply::RunReport)
VORN_CI_CALL(reply::SubmitReply)
VORN_CI_CALL(reply::WidgetReply)
VORN_CI_CALL(reply::UiGrantReply)
VORN_CI_CALL(reply::RunnersReply)
#undef VORN_CI_CALL

Async<Result<reply::ListReply>> ci_list(const Client& client, std::optional<std::string> workspace,
                                        std::optional<wire::RunState> state, std::optional<std::uint64_t> limit) {
  // ci_call takes the request by reference; this local lives in the coroutine frame until the
  // awaited call is done.
  const R request{R::List{std::move(workspace), state, limit}};
  co_return co_await ci_call(client, request, reply::read_list_reply);
}

Async<Result<reply::RunView>> ci_show(const Client& client, std::string run, bool tree) {
  const R request{R::Show{std::move(run), tree}};
  co_return co_await ci_call(client, request, reply::read_run_view);
}

Async<Result<reply::LogsReply>> ci_logs(const Client& client, std::string run, std::optional<std::string> job,
                                        std::optional<std::string> section, std::uint64_t since_seq,
                                        std::optional<std::uint64_t> limit, std::optional<std::uint64_t> max_bytes) {
  const R request{R::Logs{std::move(run), std::move(job), std::move(section), since_seq, limit, max_bytes}};
  co_return co_await ci_call(client, request, reply::read_logs_reply);
}

Async<Result<reply::CancelReply>> ci_cancel(const Client& client, std::string run) {
  const R request{R::Cancel{std::move(run)}};
  co_return co_await ci_call(client, request, reply::read_cancel_reply);
}

Async<Result<reply::RunReport>> ci_report(const Client& client, std::string run, std::optional<std::uint64_t> tail) {
  const R request{R::Report{std::move(run), tail}};
  co_return co_await ci_call(client, request, reply::read_run_report);
}

Async<Result<reply::SubmitReply>> ci_retry(const Client& client, std::string run, std::optional<std::string> job) {
  const R request{R::Retry{std::move(run), std::move(job)}};
  co_return co_await ci_call(client, request, reply::read_submit_reply);
}

// The caller builds the request, so its kind also decides the deadline; the by-value parameter
// keeps it alive across the call.
Async<Result<reply::WidgetReply>> ci_widget(const Client& client, wire::CiRequest request) {
  co_return co_await ci_call(client, request, reply::read_widget_reply);
}

Async<Result<reply::UiGrantReply>> ci_ui_grant(const Client& client, std::optional<std::string> path) {
  const R request{R::UiGrant{std::move(path)}};
  co_return co_await ci_call(client, request, reply::read_ui_grant_reply);
}

Async<Result<reply::RunnersReply>> ci_runners(const Client& client, wire::RunnerAction action) {
  const R request{R::Runners{std::move(action)}};
  co_return co_await ci_call(client, request, reply::read_runners_reply);
}

// The hold is destroyed with the local result when this coroutine ends, so the caller receives the
// request without a lock on its directory.
Async<Result<wire::SubmitRequest>> stage_submission(std::filesystem::path state_dir, SubmitOptions options) {
  auto staged = co_await stage_held(std::move(state_dir), std::move(options));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return std::move(staged->request);
}

Async<Result<reply::SubmitReply>> ci_submit(const Client& client, SubmitOptions options) {
  // The staging directory stays held until the daemon has answered.
  auto staged = co_await stage_held(client.state_dir(), std::move(options));
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  // Worked out before the next line moves the request, and with it the staging name, away.
  const std::filesystem::path staging = store::staging_root(client.state_dir()) / staged->request.staging;
  const R request{R::Submit{std::move(staged->request)}};
  auto submitted = co_await ci_call(client, request, reply::read_submit_reply);
  // Error::Ci here means the daemon answered with a refusal, so the copy is of no more use. After
  // a deadline or a lost connection the daemon may still have taken the submission, and the
  // directory is left in place.
  if (!submitted && submitted.error().is<Error::Ci>()) remove_staging(staging);
  co_return submitted;
}

}  // namespace vorn_service::ci::client
