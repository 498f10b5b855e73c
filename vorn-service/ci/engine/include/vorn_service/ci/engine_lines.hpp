#pragma once
// Act's output as whole lines: the docker exec child's chunks, per stream,
// become text lines (lossy UTF-8, the newline removed, a carriage return
// kept). A run of bytes without a newline is cut into lines of 65,536 bytes
// so one stream never holds more than that plus a chunk. Secret values are
// masked in the byte stream before lines are cut, so a cut can never split
// a value into halves that no later masking recognises.

#include <cstddef>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_engine/command.hpp"
#include "vorn_service/secret_masker.hpp"

namespace vorn_service::ci::engine {

inline constexpr std::size_t kLineLimit = 65536;

struct EngineLine {
  vorn_engine::OutputStream stream = vorn_engine::OutputStream::Stdout;
  std::string text;

  static EngineLine Stdout(std::string text) { return {vorn_engine::OutputStream::Stdout, std::move(text)}; }
  static EngineLine Stderr(std::string text) { return {vorn_engine::OutputStream::Stderr, std::move(text)}; }
  bool operator==(const EngineLine&) const = default;
};

// The bytes of one stream not yet returned as lines.
class LineBuffer {
 public:
  void push(std::string_view chunk) { buf_.append(chunk); }
  // The complete lines now buffered, and at most one cut line of 65,536
  // bytes when no newline is left and more than that is buffered.
  [[nodiscard]] std::vector<std::string> drain_lines();
  // The same lines appended to `out`, whose room the caller keeps.
  void drain_into(std::vector<std::string>& out);
  // drain_lines, then whatever is left as one last line; empty afterwards.
  [[nodiscard]] std::vector<std::string> finish();

  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // bytes before it were returned already
};

// What the pump saw beside the lines: whether standard output carried
// anything, and the start of standard error (masked), so that a docker exec
// that never reached its program can be told from that program's own exit.
struct PumpSummary {
  bool any_stdout = false;
  std::string stderr_head;  // at most kStderrHead bytes
};
inline constexpr std::size_t kStderrHead = 4096;

// Receives chunks until the channel closes and sends their lines, in order,
// after masking `masker`'s values; at the end the rest of standard output,
// then the rest of standard error. Each send waits for room, so a slow
// reader slows the pump (and so the child) and never fails the run. Once
// the reader is gone, lines are dropped while the chunks are still drained.
hosket_api::async_engine::Async<PumpSummary> pump_lines(hosket_api::async_engine::Receiver<vorn_engine::EngineEvent> chunks,
                                                 hosket_api::async_engine::Sender<EngineLine> lines,
                                                 secrets::SecretMasker masker);

}  // namespace vorn_service::ci::engine
