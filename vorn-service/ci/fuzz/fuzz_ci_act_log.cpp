// act's output, split into lines, through the log parser; the whole input as
// act's job list. Neither may crash, and each record must encode. Each line
// is also read by the flat line reader and by the full JSON reader alone,
// which must give the same answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_service/ci/act_jobs.hpp"
#include "vorn_service/ci/act_line.hpp"
#include "vorn_service/ci/act_log.hpp"
#include "vorn_service/ci/json.hpp"

namespace {

using namespace vorn_service::ci;
using model::act_line::Fields;

bool same_ids(const std::optional<model::act_line::StepIds>& a, const std::optional<model::act_line::StepIds>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->count == b->count && a->joined == b->joined);
}

bool same(const Fields* a, const Fields* b) {
  if (!a || !b) return a == b;
  if (a->matrix || b->matrix) {
    if (!a->matrix || !b->matrix) return false;
    // The compact text tells 18 from 18.0; the type, signed from unsigned.
    if (json::dump_sorted(*a->matrix) != json::dump_sorted(*b->matrix)) return false;
    if (a->matrix->type() != b->matrix->type()) return false;
  }
  return a->msg == b->msg && a->job == b->job && a->job_id == b->job_id && a->stage == b->stage &&
         a->step == b->step && same_ids(a->step_id, b->step_id) && same_ids(a->step_id_lower, b->step_id_lower) &&
         a->step_result == b->step_result && a->job_result == b->job_result &&
         a->execution_time == b->execution_time && a->raw_output == b->raw_output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  model::ActParser parser(model::RunTree::declared(model::parse_act_list(text)));
  model::act_line::Reader flat, full;
  std::uint64_t seq = 1;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(from, nl - from);
    if (!same(flat.read(line), full.read_full(line))) __builtin_trap();
    if (auto record = parser.feed(seq, line)) {
      if (record->seq != seq || model::to_compact(*record).empty()) __builtin_trap();
      ++seq;
    }
    from = nl + 1;
  }
  model::RunTree tree = parser.take_tree();
  if (model::tree_from_text(model::to_compact(tree)) != tree) __builtin_trap();
  return 0;
}
