#pragma once
// What a terminal would take as a control in a text that came from outside
// (a job's output, a name a workflow gave): escape sequences, C0 and C1
// controls, and the invisible code points that reorder or hide what a reader
// sees. Two users: the secret masker sets these aside so that a value split
// by one still matches, and the command line shows them as visible escapes
// so that a job cannot write to the user's terminal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_base::terminal {

enum class ControlKind {
  Sgr,       // ESC [ digits, ";" or ":" m: a colour or text attribute
  Sequence,  // any other escape sequence, C1-introduced ones included
  Control,   // one C0 control byte (also DEL) or one C1 control
};

struct Control {
  std::size_t length = 0;  // bytes from the start, the whole sequence
  ControlKind kind = ControlKind::Control;
  bool complete = true;  // false: the text ends inside the sequence
};

// The control that begins at `at`, or nothing when the byte there begins
// ordinary text (a tab and a line feed count as ordinary). An escape
// sequence runs to its final byte; a string sequence (OSC, DCS, SOS, PM,
// APC) to its BEL or string terminator.
[[nodiscard]] std::optional<Control> control_at(std::string_view text, std::size_t at);

// True when `text` may hold a control: any byte below 0x20 other than tab and
// line feed, DEL, or a byte that could begin a C1 control's UTF-8 form. A
// text for which this is false needs no look at each byte.
[[nodiscard]] bool may_hold_control(std::string_view text);

// Whether the code point hides itself or reorders the text around it:
// bidirectional embeddings, overrides and isolates, directional marks, and
// zero-width characters.
[[nodiscard]] bool invisible_format(char32_t code_point);

// The text as it is safe to print to a terminal: colour (SGR) sequences, tabs
// and line feeds stay; every other control, sequence byte and invalid UTF-8
// byte is shown as \xNN, and every C1 control and invisible format character
// as \u{...}, so what a job wrote is seen rather than obeyed.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace vorn_base::terminal
