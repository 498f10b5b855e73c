/*
 * Asks Docker for its client and server versions and turns the outcome into a report. doctor_probe
 * runs the command under a byte limit and a time limit, and doctor_report maps the finished or
 * failed run to a status without running anything itself. The two versions are filled in only when
 * both pass the character test; other outcomes carry a status alone.
 */
#include "vorn_engine/doctor.hpp"

#include <array>

#include "vorn_engine/census_reads.hpp"

namespace vorn_engine {
namespace {

// Indexed by the numeric value of EngineStatus, so the words must keep the order of its
// enumerators.
constexpr std::array<std::string_view, 5> kStatusWords = {"ready", "unavailable", "deadline", "output_limit",
                                                           "invalid_response"};

bool version_text(std::string_view v) {
  if (v.empty() || v.size() > kMaxDockerVersionLength) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

DockerDoctorReport status_only(EngineStatus status) { return DockerDoctorReport{status, std::nullopt, std::nullopt}; }

}  // namespace

std::string_view engine_status_word(EngineStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

std::vector<std::string> doctor_probe_args() { return {"version", "--format", "{{.Client.Version}}|{{.Server.Version}}"}; }

DockerDoctorReport doctor_report(const std::expected<CommandResult, CommandError>& probe) {
  if (!probe) {
    switch (probe.error().kind()) {
      case CommandError::Kind::DeadlineExceeded: return status_only(EngineStatus::Deadline);
      case CommandError::Kind::OutputLimitExceeded: return status_only(EngineStatus::OutputLimit);
      default: return status_only(EngineStatus::Unavailable);
    }
  }
  // A nonzero exit counts as unavailable whatever stdout holds, so a client version printed
  // without a server is not reported.
  if (probe->status != 0) return status_only(EngineStatus::Unavailable);
  std::string_view out = probe->stdout;
  if (!vorn_engine::is_valid_utf8(out)) return status_only(EngineStatus::InvalidResponse);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  // The first bar splits the text: "27.1.0|27.0.3" gives client 27.1.0 and server 27.0.3, while
  // "27.1.0|" leaves an empty server, which version_text refuses.
  const auto bar = out.find('|');
  if (bar == std::string_view::npos) return status_only(EngineStatus::InvalidResponse);
  const std::string_view client = out.substr(0, bar);
  const std::string_view server = out.substr(bar + 1);
  // A second bar fails the character test of the server version.
  if (!version_text(client) || !version_text(server)) return status_only(EngineStatus::InvalidResponse);
  return DockerDoctorReport{EngineStatus::Ready, std::string(client), std::string(server)};
}

DockerDoctorReport doctor_probe(const DockerEngine& engine) {
  return doctor_report(engine.with_args(doctor_probe_args()).capture(CommandLimits{kDoctorProbeBytes, kDoctorProbeTime}));
}

}  // namespace vorn_engine
