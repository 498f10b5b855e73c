/*
 * Parses JSON text and notes whether any object repeats a guarded key, which the parser alone
 * would accept silently. A callback keeps two stacks in step, the open values and the guarded keys
 * read in each. The hooks in the rule see the open values to choose tags and decide which keys
 * count.
 */
#include "vorn_core/json_reader.hpp"

#include <set>
#include <vector>

namespace vorn_core::json {

std::expected<Parsed, std::string> parse_unique_keys(std::string_view text, const UniqueKeys& rule) {
  // The open values, outermost first, and the guarded keys each has read.
  std::vector<OpenValue> open;
  std::vector<std::set<std::string, std::less<>>> seen;
  Parsed out;
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        OpenValue value;
        value.object = event == E::object_start;
        // The tag is chosen before the push, so the hook sees only the enclosing values.
        if (value.object && rule.tag) value.tag = rule.tag(open);
        open.push_back(std::move(value));
        seen.emplace_back();
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!open.empty()) {
          open.pop_back();
          seen.pop_back();
        }
        break;
      case E::key:
        if (!open.empty() && parsed.is_string()) {
          OpenValue& top = open.back();
          top.last_key = parsed.get<std::string>();
          // Without a `guarded` hook every key counts; a repeat sets the flag and parsing goes on.
          if ((!rule.guarded || rule.guarded(top, open.size(), top.last_key)) && !seen.back().insert(top.last_key).second)
            out.repeated = true;
        }
        break;
      case E::value: break;
    }
    return true;
  };
  try {
    out.doc = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace vorn_core::json
