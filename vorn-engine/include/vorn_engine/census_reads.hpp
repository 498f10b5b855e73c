#pragma once
// The outcome of the census's reads of Docker's own reports. The reads are
// methods of DockerEngine (docker_engine.hpp):
//
//   system_df_verbose(limits)          docker system df -v --format json
//   inspect_volumes(names, limits)     docker volume inspect -- NAME...
//   image_ids_dangling(limits)         docker image ls -a -q --no-trunc --filter dangling=true
//   image_ids_with_label(key, limits)  docker image ls -a -q --no-trunc --filter label=KEY
//
// Each runs one blocking capture and gives the whole standard output, or why
// it cannot be used. Nothing is parsed here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "vorn_engine/command.hpp"

namespace vorn_engine {

// The words by which each read's failure texts name it.
inline constexpr std::string_view kReadLabelVolumeInspect = "docker volume inspect";
inline constexpr std::string_view kReadLabelSystemDf = "docker system df -v";
inline constexpr std::string_view kReadLabelDangling = "docker image ls --filter dangling";
inline constexpr std::string_view kReadLabelWithLabel = "docker image ls --filter label";

// The bound the census passes to every read: 32 MiB and 30 s.
inline constexpr std::uint64_t kCensusReadMaxBytes = 33554432;
inline constexpr std::chrono::seconds kCensusReadDeadline{30};

// True when the engine's answer is its refusal of a second concurrent
// disk-usage report: it computes one at a time and turns every other caller
// away meanwhile, so the refusal says nothing of the caller's own request.
[[nodiscard]] inline bool disk_usage_busy(std::string_view engine_text) {
  return engine_text.find("a disk usage operation is already running") != std::string_view::npos;
}

// Why a read gives no output: the run failed (its CommandError), or it
// completed with a result that cannot be used (the refusal text).
struct [[nodiscard]] ReadFailure {
  std::variant<CommandError, std::string> failure;

  bool is_run_failure() const { return failure.index() == 0; }
  const CommandError* run_failure() const { return std::get_if<CommandError>(&failure); }
  const std::string* refusal() const { return std::get_if<std::string>(&failure); }
  // The CommandError's text or the refusal.
  std::string text() const;
};
using ReadOutcome = std::expected<std::string, ReadFailure>;

// Judges a completed read: a non-zero status gives "{label} exited with {status}"
// (the output is not looked at), then output that is not UTF-8 gives
// "{label} returned non-UTF-8 output"; otherwise the standard output unchanged.
[[nodiscard]] std::expected<std::string, std::string> census_read(std::string_view label, const CommandResult& result);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace vorn_engine
