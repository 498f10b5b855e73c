#include "vorn_engine/docker_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "vorn_base/text.hpp"

namespace vorn_engine {
namespace pa = hosket_api::process_adapter;

bool is_docker_name(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name[0])) return false;
  for (char c : name)
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

DockerEngine DockerEngine::docker() { return from_parts("docker", {}); }

pa::SpawnSpec DockerEngine::child_spec(std::string program) {
  pa::SpawnSpec spec(std::move(program));
  spec.env_clear = false;
  spec.create_process_group = true;
  spec.stdin = pa::StdioMode::Null;
  spec.stdout = pa::StdioMode::Piped;
  spec.stderr = pa::StdioMode::Piped;
  spec.lifetime = pa::ProcessLifetime::spawner();
  spec.priority = pa::SpawnPriority::Normal;
  spec.priority_fallback = false;
  return spec;
}

DockerEngine DockerEngine::from_parts(std::string program, std::vector<std::string> args) {
  DockerEngine engine;
  engine.spec_ = child_spec(std::move(program));
  engine.spec_.args = std::move(args);
  return engine;
}

DockerEngine DockerEngine::with_args(std::initializer_list<std::string_view> args) const {
  DockerEngine copy = *this;
  for (std::string_view a : args) copy.spec_.arg(std::string(a));
  return copy;
}

DockerEngine DockerEngine::with_args(const std::vector<std::string>& args) const {
  DockerEngine copy = *this;
  copy.spec_.args.insert(copy.spec_.args.end(), args.begin(), args.end());
  return copy;
}

DockerEngine DockerEngine::env(std::string name, std::string value) && {
  spec_.env(std::move(name), std::move(value));
  return std::move(*this);
}

DockerEngine& DockerEngine::current_dir(std::filesystem::path dir) & {
  spec_.current_dir(std::move(dir));
  return *this;
}

bool DockerEngine::operator==(const DockerEngine& other) const {
  // The other SpawnSpec fields are the same for every handle.
  return spec_.program == other.spec_.program && spec_.args == other.spec_.args &&
         spec_.env_pairs == other.spec_.env_pairs && spec_.working_dir == other.spec_.working_dir;
}

namespace {

CommandError from_bounded(const pa::BoundedProcessError& e) {
  switch (e.kind) {
    case pa::BoundedProcessError::Kind::Timeout: return CommandError::deadline_exceeded();
    case pa::BoundedProcessError::Kind::OutputLimitExceeded: return CommandError::output_limit_exceeded(e.limit);
    case pa::BoundedProcessError::Kind::Spawn: return CommandError::spawn(e.io.value_or(vorn_base::IoError{}));
    case pa::BoundedProcessError::Kind::Io: break;
  }
  return CommandError::io(e.io.value_or(vorn_base::IoError{}));
}

CommandResult from_output(pa::BoundedProcessOutput out) {
  return CommandResult{std::move(out.stdout), std::move(out.stderr), out.exit_code};
}

Async<RunResult> capture_async_impl(pa::SpawnSpec spec, CommandLimits limits) {
  auto op = pa::run_bounded_command_async(std::move(spec), limits.deadline, limits.max_bytes);
  auto out = co_await std::move(op);
  if (out) co_return from_output(std::move(*out));
  if (const auto* process = out.error().process()) co_return std::unexpected(from_bounded(*process));
  co_return std::unexpected(
      CommandError::io(vorn_base::IoError::custom(vorn_base::IoErrorKind::Other, out.error().join()->text())));
}

// True when every line docker wrote to standard error says a named volume does
// not exist. A volume name cannot hold a space, so no name can forge the words.
bool only_missing_volumes(std::string_view stderr_text) {
  bool any = false;
  while (!stderr_text.empty()) {
    const auto end = stderr_text.find('\n');
    std::string line(vorn_base::trim_line_ends(stderr_text.substr(0, end)));
    stderr_text = end == std::string_view::npos ? std::string_view{} : stderr_text.substr(end + 1);
    if (line.empty()) continue;
    std::ranges::transform(line, line.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line.find("no such volume") == std::string::npos) return false;
    any = true;
  }
  return any;
}

enum class MissingVolumes { Refused, Gone };

ReadOutcome run_read(const DockerEngine& engine, std::string_view label, const CommandLimits& limits,
                     MissingVolumes missing = MissingVolumes::Refused) {
  auto result = engine.capture(limits);
  if (!result) return std::unexpected(ReadFailure{std::move(result.error())});
  // A volume removed between the disk-usage report and its inspection is gone,
  // not a failed read: docker still prints every volume it found and exits 1
  // with one "no such volume" line per missing name. Counting that as a
  // failure would leave every census on a busy engine incomplete.
  if (missing == MissingVolumes::Gone && result->status != 0 && only_missing_volumes(result->stderr))
    result->status = 0;
  auto judged = census_read(label, *result);
  if (!judged) return std::unexpected(ReadFailure{std::move(judged.error())});
  return std::move(*judged);
}

}  // namespace

RunResult DockerEngine::capture(const CommandLimits& limits) const {
  auto out = pa::run_bounded(spec(), limits.deadline, limits.max_bytes);
  if (out) return from_output(std::move(*out));
  return std::unexpected(from_bounded(out.error()));
}

Async<RunResult> DockerEngine::capture_async(CommandLimits limits) const {
  // The spec is built now, so the operation owns everything it needs and the
  // handle may go away before it is awaited.
  return capture_async_impl(spec(), limits);
}

namespace {

// The engine computes one disk-usage report at a time and refuses a second
// caller outright with this conflict; another census, `docker system df` in a
// terminal or a CI job's own report then makes ours fail for no fault of its.
bool only_disk_usage_busy(const CommandResult& result) {
  return result.status != 0 && result.stdout.empty() && disk_usage_busy(result.stderr);
}

}  // namespace

ReadOutcome DockerEngine::system_df_verbose(const CommandLimits& limits) const {
  // The other report is waited out within this read's own deadline, so the
  // caller's bound holds however many tries it takes.
  using clock = std::chrono::steady_clock;
  constexpr auto kPause = std::chrono::milliseconds(100);
  const DockerEngine df = with_args({"system", "df", "-v", "--format", "json"});
  const auto until = clock::now() + limits.deadline;
  for (;;) {
    CommandLimits left = limits;
    left.deadline = std::max(std::chrono::nanoseconds(1), std::chrono::nanoseconds(until - clock::now()));
    auto result = df.capture(left);
    if (!result) return std::unexpected(ReadFailure{std::move(result.error())});
    if (!only_disk_usage_busy(*result) || clock::now() + kPause >= until) {
      auto judged = census_read(kReadLabelSystemDf, *result);
      if (!judged) return std::unexpected(ReadFailure{std::move(judged.error())});
      return std::move(*judged);
    }
    std::this_thread::sleep_for(kPause);
  }
}

ReadOutcome DockerEngine::inspect_volumes(const std::vector<std::string>& names, const CommandLimits& limits) const {
  // "--" ends the options: a foreign volume's name is never read as one.
  std::vector<std::string> args = {"volume", "inspect", "--"};
  args.insert(args.end(), names.begin(), names.end());
  return run_read(with_args(args), kReadLabelVolumeInspect, limits, MissingVolumes::Gone);
}

ReadOutcome DockerEngine::image_ids_dangling(const CommandLimits& limits) const {
  return run_read(with_args({"image", "ls", "-a", "-q", "--no-trunc", "--filter", "dangling=true"}),
                  kReadLabelDangling, limits);
}

ReadOutcome DockerEngine::image_ids_with_label(std::string_view key, const CommandLimits& limits) const {
  const std::string filter = fmt::format("label={}", key);
  return run_read(with_args({"image", "ls", "-a", "-q", "--no-trunc", "--filter", filter}), kReadLabelWithLabel,
                  limits);
}

}  // namespace vorn_engine
