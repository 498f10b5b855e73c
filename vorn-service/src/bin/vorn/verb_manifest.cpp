/*
 * Turns the arguments of `vorn manifest` into a submitted job or a refusal. run_manifest picks the
 * verb and passes ensure, converge and app-task to run_job, which checks the options, submits one
 * request through the client and prints the job id without waiting for the job. The volume verbs
 * are only checked for their mode word and then reported as unavailable. The status is 0 for a
 * submission, 1 for an unavailable verb and 2 with the usage text.
 */
#include "verb_manifest.hpp"

#include <chrono>

#include <fmt/format.h>

#include "args.hpp"
#include "cli_util.hpp"
#include "hosket_api/async_engine.hpp"
#include "usage.hpp"
#include "vorn_service/client.hpp"

namespace vorn_native::manifest {

namespace {

namespace ae = hosket_api::async_engine;
using json = nlohmann::json;

// Four hours in milliseconds; the limit itself is still accepted.
inline constexpr std::uint64_t kMaxDeadlineMs = 14'400'000;
// 64 MiB, counted in bytes and also accepted itself.
inline constexpr std::uint64_t kMaxOutputLimit = 67'108'864;

// Returns the status for the caller to pass on, where usage() would end the process.
int usage_error() {
  cli::write_err(usage_text());
  return 2;
}

// The job verbs: every failure, a refused submission included, is a usage
// error; success prints one line.
int run_job(std::string_view verb, std::span<const std::string> args) {
  std::set<std::string> valued{"--state-dir", "--workspace", "--manifest", "--deadline-ms", "--output-limit"};
  if (verb != "converge") valued.insert("--stack");
  if (verb == "app-task") valued.insert("--task");
  auto o = cli::walk(args, valued, {"--json"});
  if (!o) return usage_error();
  const std::string* state = o->value("--state-dir");
  const std::string* workspace = o->value("--workspace");
  const std::string* manifest = o->value("--manifest");
  const std::string* deadline = o->value("--deadline-ms");
  const std::string* limit = o->value("--output-limit");
  const std::string* stack = o->value("--stack");
  const std::string* task = o->value("--task");
  if (!state || state->empty() || !workspace || !manifest || !deadline || !limit) return usage_error();
  // Follows the same split as the option set above. These tests are what make the later
  // dereferences of stack and task valid.
  if ((verb != "converge" && !stack) || (verb == "app-task" && !task)) return usage_error();
  // The parsers serve purely as checks here; the request is built from the original strings.
  if (!args::parse_setup_request_text(*workspace) || !args::parse_setup_request_text(*manifest) ||
      !args::is_relative_path(*manifest))
    return usage_error();
  if ((stack && !args::is_name(*stack)) || (task && !args::is_name(*task))) return usage_error();
  const auto ms = args::parse_u64(*deadline);
  const auto bytes = args::parse_u64(*limit);
  if (!ms || *ms < 1 || *ms > kMaxDeadlineMs || !bytes || *bytes < 1 || *bytes > kMaxOutputLimit) return usage_error();
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) return usage_error();
  vorn_service::client::Client client(*state);
  // The deadline limit keeps this conversion in range: at most 14,400,000 ms, which is
  // 14,400,000,000,000 ns.
  const std::chrono::nanoseconds duration = std::chrono::milliseconds(*ms);
  // The result needs some starting value; each branch below overwrites this one.
  std::expected<std::uint64_t, vorn_service::Error> id = std::unexpected(vorn_service::Error::actor_closed());
  if (verb == "ensure") {
    id = rt->block_on(client.submit_manifest_ensure(*workspace, *stack, *manifest, duration, *bytes));
  } else if (verb == "converge") {
    id = rt->block_on(client.submit_manifest_converge(*workspace, *manifest, duration, *bytes));
  } else {
    vorn_service::executors::ManifestAppTaskJobRequest request{*workspace, *manifest, *stack, *task, duration, *bytes};
    id = rt->block_on(client.submit_manifest_app_task(std::move(request)));
  }
  if (!id) return usage_error();
  const std::string action = verb == "ensure" ? "manifest_ensure" : verb == "converge" ? "manifest_converge" : "manifest_app_task";
  if (o->has("--json")) {
    cli::write_out(cli::json_line(json{{"action", action}, {"job_id", *id}, {"submitted", true}}));
  } else {
    const std::string title = verb == "app-task" ? "manifest app task" : "manifest " + std::string(verb);
    cli::write_out(fmt::format("{} submitted: {}\n", title, *id));
  }
  return 0;
}

}  // namespace

int run_manifest(std::span<const std::string> args) {
  if (args.empty()) return usage_error();
  const std::string& verb = args[0];
  if (verb == "ensure" || verb == "converge" || verb == "app-task") return run_job(verb, args.subspan(1));
  if (verb == "volume-gc" || verb == "volume-release") {
    // The mode word is checked first, so `volume-gc` alone gives status 2 and `volume-gc preview`
    // gives 1.
    if (args.size() < 2 || (args[1] != "preview" && args[1] != "apply")) return usage_error();
    cli::write_err(fmt::format("vorn manifest {}: not available in this build\n", verb));
    return 1;
  }
  return usage_error();
}

}  // namespace vorn_native::manifest
