#pragma once
// The two in-band markers that tie the workflow overlay to the act log
// parser, both sides of each in one place.
//
// flush: every eligible `run` step gets an exit trap in front of its script
// that prints the end-of-step marker (0x1E "vorn:eol") and a line feed on
// standard error, so a last line without a newline still reaches the log. The
// parser cuts the marker off raw output and drops a line that held only it;
// `untrap` hides the trap from step names and texts.
//
// matrix_runner: a job whose `runs-on` is a matrix expression is gated so that
// legs asking for a label without a local runner image skip their steps and
// print the unsupported-runner marker line instead; the parser recognises the
// line and shows it through `describe`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/yaml_value.hpp"

namespace vorn_service::ci::flush {

// 0x1E followed by "vorn:eol".
inline constexpr std::string_view kEolMarker = "\x1evorn:eol";
// The shell text put in front of a trapped script; `\036` and `\n` stay
// literal backslash sequences for printf.
inline constexpr std::string_view kTrapPrefix = "trap 'printf \"\\036vorn:eol\\n\" >&2 || :' EXIT; ";

// Traps every eligible run step of a workflow (its jobs' steps) or of an
// action definition (the steps of `runs`); returns how many steps changed.
// A step that already starts with the trap is left alone, so a second pass
// changes nothing.
std::uint64_t add_traps(vorn_core::YamlValue& document);

// The step-list pass of add_traps, with the shell that applies to steps
// without their own.
std::uint64_t trap_steps(vorn_core::YamlValue* steps, const std::optional<std::string>& default_shell);

// Whether a step with this effective shell (none, or blank, means the
// runner's default) runs under bash or sh and so can carry the trap.
bool eligible_shell(const std::optional<std::string>& shell);

// The text with every occurrence of the trap prefix removed; a text without
// it comes back as the same string, not copied.
std::string untrap(std::string text);

// The text of one raw-output message for the log: trailing line feeds
// dropped, then a trailing end-of-step marker cut off. None when the message
// was only the marker (the line gives no record).
std::optional<std::string_view> strip_eol(std::string_view message);

}  // namespace vorn_service::ci::flush

namespace vorn_service::ci::matrix_runner {

// The runner labels the local runner image serves, in this order.
inline constexpr std::array<std::string_view, 3> kLocalLabels = {"ubuntu-latest", "ubuntu-24.04", "ubuntu-22.04"};
// 0x1E followed by "vorn:unsupported-runner": the first 24 bytes of the line
// that the gate step prints, followed by a space and the leg's label.
inline constexpr std::string_view kUnsupportedMarker = "\x1evorn:unsupported-runner";
inline constexpr std::string_view kGateStepId = "vorn-unsupported-runner";
inline constexpr std::string_view kGateStepName = "vorn: no local runner for this leg";
// act's own words for a job whose platform it cannot run.
inline constexpr std::string_view kActUnsupportedText = "Skipping unsupported platform";

// Gates the matrix jobs of a workflow document in place; returns the ids of
// the gated jobs in mapping order.
std::vector<std::string> gate(vorn_core::YamlValue& document);

// The display text of one output line: the unsupported-runner message for a
// marker line, else the line itself.
std::string describe(std::string_view line);

// Whether the line starts with the unsupported-runner marker.
bool is_unsupported_marker(std::string_view line);

// Whether a message tells that a job's leg cannot run here: act's own notice
// anywhere in it, or the gate's marker line.
bool is_unsupported_notice(std::string_view message);

}  // namespace vorn_service::ci::matrix_runner
