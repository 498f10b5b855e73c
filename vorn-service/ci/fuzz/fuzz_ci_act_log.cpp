// act's output, split into lines, through the log parser; the whole input as
// act's job list. Neither may crash, and each record must encode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_service/ci/act_jobs.hpp"
#include "vorn_service/ci/act_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_service::ci;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  model::ActParser parser(model::RunTree::declared(model::parse_act_list(text)));
  std::uint64_t seq = 1;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto record = parser.feed(seq, text.substr(from, nl - from))) {
      if (record->seq != seq || model::to_compact(*record).empty()) __builtin_trap();
      ++seq;
    }
    from = nl + 1;
  }
  model::RunTree tree = parser.take_tree();
  if (model::tree_from_text(model::to_compact(tree)) != tree) __builtin_trap();
  return 0;
}
