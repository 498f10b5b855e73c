#pragma once
// The reader of one act JSON line: the members the log parser looks at, read
// as views, and whether the line is an act line at all.
//
// Act writes one flat JSON object per line, so the reader takes that shape
// straight from the text: it walks the object once, keeps views of the
// strings it needs (decoding into buffers of its own only when a string holds
// escapes), validates what it skips, and builds no value tree and makes no
// allocation for an ordinary line. Whatever it is not certain of (escaped or
// non-ASCII keys, numbers with exponents or many digits, deep nesting, broken
// JSON) goes to the full JSON reader, so that both ways give the same answer
// for every line; `read_full` is that full reader alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/model.hpp"

namespace vorn_service::ci::model::act_line {

// The elements of "stepID" or "stepid": how many, and joined by "/".
struct StepIds {
  std::size_t count = 0;
  std::string_view joined;
};

// The content of one act line. Every view lives until the next read of the
// reader that gave it, or until the line's own text goes, whichever is first.
struct Fields {
  std::string_view msg;  // empty when absent
  std::optional<std::string_view> job;
  std::optional<std::string_view> job_id;
  const nlohmann::json* matrix = nullptr;  // absent (or null) when none
  std::optional<std::string_view> stage;
  std::optional<std::string_view> step;
  std::optional<StepIds> step_id;        // "stepID"
  std::optional<StepIds> step_id_lower;  // "stepid"
  std::optional<ItemConclusion> step_result;
  std::optional<ItemConclusion> job_result;
  std::optional<std::uint64_t> execution_time;
  bool raw_output = false;
};

// Which reader decided the last line.
enum class Path : std::uint8_t { flat, full };

class Reader {
 public:
  // The line's fields, or none when the line is not an act line (not JSON,
  // not an object or an array of eleven or twelve, a repeated or mistyped
  // member).
  [[nodiscard]] const Fields* read(std::string_view text);
  // The same through the full JSON reader only.
  [[nodiscard]] const Fields* read_full(std::string_view text);
  [[nodiscard]] Path last_path() const { return path_; }

 private:
  enum class Flat : std::uint8_t { read, refused, unsure };
  Flat read_flat(std::string_view text);
  // The line's members from `in` (the scanner of read_flat).
  template <class In>
  Flat scan(In& in);
  bool set_matrix(std::string_view text);

  Fields fields_;
  Path path_ = Path::flat;
  // Decoded strings, one per member that may need one, kept for their room.
  std::string msg_, job_, job_id_, stage_, step_, ids_, ids_lower_, word_, skipped_;
  // The matrices of the last lines that had one, by their text: a leg
  // repeats its matrix on every line, and legs run side by side.
  struct Matrix {
    std::string text;
    nlohmann::json value;
  };
  static constexpr std::size_t kMatrices = 8;
  std::array<Matrix, kMatrices> matrices_;
  std::size_t matrices_used_ = 0;
  std::size_t next_matrix_ = 0;
  nlohmann::json full_matrix_;  // the matrix of a line of the full reader
};

}  // namespace vorn_service::ci::model::act_line
