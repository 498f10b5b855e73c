#include "vorn_service/ci/log_record.hpp"

#include <charconv>

#include "vorn_service/ci/compact_reader.hpp"

namespace vorn_service::ci::model {
namespace {

constexpr std::string_view kFields[] = {"seq", "stream", "job", "section", "text"};
constexpr std::size_t kRequired[] = {0, 1, 4};
constexpr json::Shape kShape{"struct LogRecord", kFields, false, true, {}};

}  // namespace

void write(json::Writer& w, const LogRecord& r) {
  w.begin_object();
  w.field("seq");
  w.u64(r.seq);
  w.field("stream");
  w.string(r.stream);
  if (r.job) {
    w.field("job");
    w.string(*r.job);
  }
  if (r.section) {
    w.field("section");
    w.string(*r.section);
  }
  w.field("text");
  w.string(r.text);
  w.end_object();
}

void append_compact(std::string& out, const LogRecord& r) {
  // The bytes `write` gives through a compact Writer, without its state:
  // this runs once for every line a run prints.
  using vorn_core::json::append_string;
  out += R"({"seq":)";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, r.seq).ptr);
  out += R"(,"stream":)";
  append_string(out, r.stream);
  if (r.job) {
    out += R"(,"job":)";
    append_string(out, *r.job);
  }
  if (r.section) {
    out += R"(,"section":)";
    append_string(out, *r.section);
  }
  out += R"(,"text":)";
  append_string(out, r.text);
  out += '}';
}

std::string to_compact(const LogRecord& r) {
  std::string out;
  out.reserve(64 + r.stream.size() + r.text.size() + (r.job ? r.job->size() : 0) +
              (r.section ? r.section->size() : 0));
  append_compact(out, r);
  return out;
}

nlohmann::json to_value(const LogRecord& r) {
  nlohmann::json o = nlohmann::json::object();
  o["seq"] = r.seq;
  o["stream"] = r.stream;
  if (r.job) o["job"] = *r.job;
  if (r.section) o["section"] = *r.section;
  o["text"] = r.text;
  return o;
}

json::Read<LogRecord> read_log_record(const json::Value& v, json::Source src) {
  LogRecord r;
  auto seen = json::visit_struct(v, src, kShape, kRequired, [&](std::size_t k, const json::Value& x) -> json::Read<void> {
    switch (k) {
      case 0: return json::set(r.seq, json::get_u64(x, src));
      case 1: return json::set(r.stream, json::get_string(x, src));
      case 2: return json::set(r.job, json::get_opt_string(x, src));
      case 3: return json::set(r.section, json::get_opt_string(x, src));
      default: return json::set(r.text, json::get_string(x, src));
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return r;
}

bool read_compact(json::CompactReader& in, LogRecord& out) {
  if (!in.literal(R"({"seq":)") || !in.u64(out.seq) || !in.literal(R"(,"stream":)") || !in.string(out.stream))
    return false;
  if (in.literal(R"(,"job":)")) {
    if (!in.string(out.job.emplace())) return false;
  }
  if (in.literal(R"(,"section":)")) {
    if (!in.string(out.section.emplace())) return false;
  }
  return in.literal(R"(,"text":)") && in.string(out.text) && in.next_is('}');
}

std::expected<LogRecord, std::string> log_record_from_text(std::string_view text) {
  // The log holds lines this program wrote; the general reader takes the rest.
  json::CompactReader in(text);
  LogRecord record;
  if (read_compact(in, record) && in.at_end()) return record;
  return json::read_text<LogRecord>(text, read_log_record);
}

std::expected<LogRecord, std::string> log_record_from_value(const nlohmann::json& value) {
  return json::read_collected<LogRecord>(json::from_generic(value), read_log_record);
}

}  // namespace vorn_service::ci::model
