#pragma once
// A reader for JSON text in exactly the compact form that `Writer` gives: no
// white space, members in their declared order. The log's lines and the log
// pages are read through it, a record at a time, without the document tree
// of `parse`. It says no (false) at the first byte it does not expect; the
// caller then reads the whole text again with the general reader, so a text
// in any other form, or a faulty one, is judged and reported exactly as
// before. Whatever it accepts the general reader reads to the same values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn_service::ci::json {

class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : s_(text) {}

  // Consumes `word` when the text continues with exactly it.
  [[nodiscard]] bool literal(std::string_view word);
  // Consumes `c` when it is the next byte.
  [[nodiscard]] bool next_is(char c);
  // A string value (from its opening quote), decoded onto the end of `out`.
  [[nodiscard]] bool string(std::string& out);
  // An unsigned integer in its shortest decimal form, within 64 bits.
  [[nodiscard]] bool u64(std::uint64_t& out);
  // `true` or `false`.
  [[nodiscard]] bool boolean(bool& out);
  [[nodiscard]] bool at_end() const { return i_ == s_.size(); }
  [[nodiscard]] std::size_t offset() const { return i_; }

 private:
  bool escape(std::string& out);

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace vorn_service::ci::json
