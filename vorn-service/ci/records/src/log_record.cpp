#include "vorn_service/ci/log_record.hpp"

#include <charconv>
#include <cstring>

#include "vorn_base/utf8.hpp"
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

namespace {

constexpr std::string_view kSeqKey = R"({"seq":)";
constexpr std::string_view kStreamKey = R"(,"stream":)";
constexpr std::string_view kJobKey = R"(,"job":)";
constexpr std::string_view kSectionKey = R"(,"section":)";
constexpr std::string_view kTextKey = R"(,"text":)";

// Whether the text is plain ASCII with nothing to escape, eight bytes at a
// test: the last eight overlap those before them, and a text of four to
// seven bytes is tested as its first four and its last four.
bool plain(std::string_view s) {
  namespace detail = vorn_core::json::detail;
  const char* d = s.data();
  const std::size_t n = s.size();
  std::uint64_t w;
  if (n < 8) {
    if (n < 4) {
      for (std::size_t k = 0; k < n; ++k)
        if (detail::kStops[0][static_cast<unsigned char>(d[k])]) return false;
      return true;
    }
    std::uint32_t first, last;
    std::memcpy(&first, d, 4);
    std::memcpy(&last, d + n - 4, 4);
    return detail::stop_marks(first | std::uint64_t(last) << 32, true) == 0;
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&w, d + i, 8);
    if (detail::stop_marks(w, true)) return false;
  }
  std::memcpy(&w, d + n - 8, 8);
  return detail::stop_marks(w, true) == 0;
}

// Whether the writer copies the text as it stands: nothing to escape, and
// well-formed UTF-8 (nothing to replace).
bool verbatim(std::string_view s) {
  namespace detail = vorn_core::json::detail;
  if (plain(s)) return true;
  return detail::plain_prefix(s, vorn_core::json::InvalidUtf8::kept) == s.size() && vorn_base::is_utf8(s);
}

// The text as the writer gives it, `as_is` when verbatim said so.
void append_quoted(std::string& out, std::string_view s, bool as_is) {
  if (!as_is) {
    vorn_core::json::append_string(out, s);
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* put_quoted(char* p, std::string_view s) {
  *p++ = '"';
  p = put(p, s);
  *p++ = '"';
  return p;
}

}  // namespace

void append_compact(std::string& out, const LogRecord& r) {
  // The bytes `write` gives through a compact Writer, without its state:
  // this runs once for every line a run prints. A record whose texts need
  // no escape (nearly all) is laid out in one step, its size known.
  char digits[24];
  const std::string_view seq(digits, std::size_t(std::to_chars(digits, digits + sizeof digits, r.seq).ptr - digits));
  const bool stream_as_is = verbatim(r.stream), job_as_is = !r.job || verbatim(*r.job),
             section_as_is = !r.section || verbatim(*r.section), text_as_is = verbatim(r.text);
  if (stream_as_is && job_as_is && section_as_is && text_as_is) {
    const std::size_t size = kSeqKey.size() + seq.size() + kStreamKey.size() + r.stream.size() + 2 +
                             (r.job ? kJobKey.size() + r.job->size() + 2 : 0) +
                             (r.section ? kSectionKey.size() + r.section->size() + 2 : 0) + kTextKey.size() +
                             r.text.size() + 2 + 1;
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + size, [&](char* base, std::size_t) {
      char* p = put(base + start, kSeqKey);
      p = put(p, seq);
      p = put_quoted(put(p, kStreamKey), r.stream);
      if (r.job) p = put_quoted(put(p, kJobKey), *r.job);
      if (r.section) p = put_quoted(put(p, kSectionKey), *r.section);
      p = put_quoted(put(p, kTextKey), r.text);
      *p = '}';
      return start + size;
    });
    return;
  }
  out.append(kSeqKey);
  out.append(seq);
  out.append(kStreamKey);
  append_quoted(out, r.stream, stream_as_is);
  if (r.job) {
    out.append(kJobKey);
    append_quoted(out, *r.job, job_as_is);
  }
  if (r.section) {
    out.append(kSectionKey);
    append_quoted(out, *r.section, section_as_is);
  }
  out.append(kTextKey);
  append_quoted(out, r.text, text_as_is);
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
  return json::read_struct<LogRecord>(v, src, kShape, kRequired, [&](LogRecord& r, std::size_t k,
                                                                      const json::Value& x) -> json::Read<void> {
    switch (k) {
      case 0: return json::set(r.seq, json::get_u64(x, src));
      case 1: return json::set(r.stream, json::get_string(x, src));
      case 2: return json::set(r.job, json::get_opt_string(x, src));
      case 3: return json::set(r.section, json::get_opt_string(x, src));
      default: return json::set(r.text, json::get_string(x, src));
    }
  });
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
