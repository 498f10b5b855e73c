#pragma once
// Hides secret values in output before it leaves the daemon: every
// occurrence becomes "***", in whole texts and in streams that arrive in
// chunks of any size. A stream holds back a tail that could still be the start
// of a value until the next chunk (or `finish`) shows whether it is one, so a
// value split across reads is masked all the same. Matching is on raw bytes,
// longest value first, left to right, without overlap, with terminal
// controls (escape sequences, carriage returns) set aside, so a value split
// by one is masked too. Each value brings its encoded forms with it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_engine/command.hpp"

namespace vorn_service::secrets {

using vorn_engine::OutputStream;

inline constexpr std::string_view kMask = "***";

// The forms other than itself in which tools write a secret value, each
// hidden beside it: the base64 of "x-access-token:" and the value (the
// header actions/checkout writes into git's configuration), the characters
// of the value's base64 that do not depend on what surrounds it at each of
// the three alignments, and its percent-encoded form (upper- and lower-case
// digits) when that differs from it.
[[nodiscard]] std::vector<std::string> encoded_forms(std::string_view value);

class SecretMasker {
 public:
  // From (environment variable name, value) pairs; only the values count.
  explicit SecretMasker(const std::vector<std::pair<std::string, std::string>>& env_pairs);
  explicit SecretMasker(std::vector<std::string>&& values);
  explicit SecretMasker(const std::vector<std::string>& values);
  SecretMasker() = default;

  // The masked bytes of the stream that may be released now; a tail that may
  // start a value stays held back for the next push.
  [[nodiscard]] std::string push(OutputStream stream, std::string_view chunk);
  // The stream's held-back bytes, masked; its carry is empty afterwards. Call
  // once per stream at the end of its output.
  [[nodiscard]] std::string finish(OutputStream stream);
  // The text with every value replaced; invalid UTF-8 in the result becomes
  // U+FFFD. Touches no carry.
  [[nodiscard]] std::string mask_text(std::string_view text) const;
  // `text` becomes mask_text of itself; false when that left it as it was.
  bool mask_in_place(std::string& text) const;
  // The engine event with its bytes passed through `push` of its stream.
  [[nodiscard]] vorn_engine::EngineEvent mask_engine_event(vorn_engine::EngineEvent event);

  bool empty() const { return values_.empty(); }

  // The shared matcher: the output and, unless `final`, the tail held back.
  struct Scan {
    std::string output;
    std::string held;
  };
  [[nodiscard]] static Scan scan(const std::vector<std::string>& values, std::string_view bytes, bool final);

  // The values as one trie and the bytes where a value may start, built
  // once from the values.
  class StartTable;

 private:
  [[nodiscard]] static Scan scan_with(const StartTable* table, const std::vector<std::string>& values,
                                      std::string_view bytes, bool final);
  void normalise();
  std::string& carry(OutputStream stream) { return stream == OutputStream::Stdout ? carry_out_ : carry_err_; }

  std::vector<std::string> values_;  // non-empty, encoded forms added, longest first, no duplicates
  std::shared_ptr<const StartTable> starts_;  // set whenever values_ is not empty
  std::string carry_out_;
  std::string carry_err_;
};

}  // namespace vorn_service::secrets
