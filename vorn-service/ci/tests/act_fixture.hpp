#pragma once
// Reads the hand-written act output corpus under tests/fixtures/act.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn_service/ci/act_log.hpp"

namespace vorn_service::ci::model::testing {

inline std::string act_fixture(const std::string& name) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/vorn-service/ci/tests/fixtures/act/" + name, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Feeds every line of a fixture, numbering records from 1 the way the run's
// observer does: the next number is taken only when a record comes back.
inline std::vector<LogRecord> feed_fixture(ActParser& parser, const std::string& name) {
  const std::string text = act_fixture(name);
  std::vector<LogRecord> records;
  std::uint64_t seq = 1;
  std::size_t from = 0;
  while (from < text.size()) {
    auto nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    if (auto r = parser.feed(seq, std::string_view(text).substr(from, nl - from + (nl < text.size() ? 1 : 0)))) {
      records.push_back(std::move(*r));
      ++seq;
    }
    from = nl + 1;
  }
  return records;
}

}  // namespace vorn_service::ci::model::testing
