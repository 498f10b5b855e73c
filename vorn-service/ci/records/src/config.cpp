/*
 * Turns a TOML configuration file into a CiConfig that starts from its defaults and takes over the
 * settings the text gives. load reads the file and checks its encoding, parse builds the document,
 * and record walks a table or an array and hands each value to a callback together with the index
 * of its field. Those indexes come from the lists of field names, so lists and callbacks must
 * agree on the order. A failure travels upward as a Fault holding the region it concerns; parse
 * renders it against the text, and load puts the path in front.
 */
#include "vorn_service/ci/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "vorn_base/utf8.hpp"
#include "vorn_core/toml_value.hpp"
#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/literal.hpp"

namespace vorn_service::ci::config {
namespace {

using vorn_core::TomlValue;

// where is empty when no region is known; report then gives the message alone.
struct Fault {
  std::string message;
  std::optional<vorn_core::TomlRegion> where;
};

template <class T>
using Read = std::expected<T, Fault>;

// The position of a name is the index k that the callback for that record tests. It is also the
// place of the value in the array form and the order of names in fault messages, so a new name in
// the middle shifts all three.
constexpr std::string_view kTopFields[] = {"ui", "widget", "engine", "hosted_service"};
constexpr std::string_view kUiFields[] = {"enabled", "port"};
constexpr std::string_view kWidgetFields[] = {"auto_launch", "external_hosts"};
constexpr std::string_view kEngineFields[] = {"memory_gib", "storage_gib", "storage", "cpus", "pids", "spares"};
constexpr std::string_view kHostedServiceFields[] = {"web_origin", "pages_domain"};
// An engine array must hold the values before `spares`.
constexpr std::size_t kEngineMinItems = 5;

std::string unexpected(const TomlValue& n) {
  if (const auto* b = n.as_boolean()) return *b ? "boolean `true`" : "boolean `false`";
  if (const auto* i = n.as_integer()) return fmt::format("integer `{}`", *i);
  if (const auto* f = n.as_float()) {
    // Borrows the JSON wording so that a float reads alike in both kinds of fault: 2.0 becomes
    // "floating point `2.0`" and not "integer `2`".
    json::Value v;
    v.kind = json::Kind::Float;
    v.f = *f;
    return json::unexpected(v);
  }
  if (const auto* s = n.as_string()) return "string " + quote_echo(*s);
  if (n.as_array()) return "sequence";
  if (n.as_table()) return "map";
  return "a date-time";
}

Fault at(const TomlValue& n, std::string message) { return Fault{std::move(message), n.where}; }

Fault invalid_type(const TomlValue& n, std::string_view expected) {
  return at(n, fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
}

// An integer within 0..=max, named `type` in faults.
Read<std::uint64_t> unsigned_int(const TomlValue& n, std::uint64_t max, std::string_view type) {
  const auto* i = n.as_integer();
  if (!i) return std::unexpected(invalid_type(n, type));
  std::int64_t v = *i;
  // The sign is tested first so that the cast sees no negative number. With a max of 65535, 65535
  // passes, while 65536 and -1 are invalid values; a float such as 1.0 has already failed above as
  // an invalid type.
  if (v < 0 || std::uint64_t(v) > max) return std::unexpected(at(n, fmt::format("invalid value: integer `{}`, expected {}", v, type)));
  return std::uint64_t(v);
}

Read<bool> boolean(const TomlValue& n) {
  const auto* b = n.as_boolean();
  if (!b) return std::unexpected(invalid_type(n, "a boolean"));
  return *b;
}

Read<std::string> string(const TomlValue& n) {
  const auto* s = n.as_string();
  if (!s) return std::unexpected(invalid_type(n, "a string"));
  return *s;
}

// The index of the matching word is cast to E, so words must list the variants in the order of
// their numeric values, counted from 0. The match is exact, with case included.
template <class E, std::size_t N>
Read<E> word(const TomlValue& n, const std::string_view (&words)[N]) {
  const auto* s = n.as_string();
  if (!s) return std::unexpected(invalid_type(n, "a string"));
  for (std::size_t k = 0; k < N; ++k)
    if (words[k] == *s) return static_cast<E>(k);
  return std::unexpected(at(n, fmt::format("unknown variant `{}`, expected {}", *s, json::one_of(words))));
}

template <class T>
Read<void> set(T& dst, Read<T>&& r) {
  // On a fault dst is left as it was, so a default is not disturbed. The fault is moved out of r,
  // which the caller hands over for good.
  if (!r) return std::unexpected(std::move(r.error()));
  dst = std::move(*r);
  return {};
}

using FieldFn = std::function<Read<void>(std::size_t, const TomlValue&)>;

// Reads a record given as a table (keys in document order) or as an array of
// its values; `min_items` values must be there in the array form.
Read<void> record(const TomlValue& n, std::string_view name, std::span<const std::string_view> fields,
                  std::size_t min_items, const FieldFn& field) {
  if (const auto* t = n.as_table()) {
    // Keys that are absent pass unnoticed here: min_items concerns the array form alone, and the
    // field keeps the value it had before the walk.
    for (const auto& entry : *t) {
      auto it = std::find(fields.begin(), fields.end(), entry.key);
      if (it == fields.end())
        return std::unexpected(
            Fault{fmt::format("unknown field `{}`, expected {}", entry.key, json::one_of(fields)), entry.key_where});
      // The first fault ends the walk, so a text with several mistakes reports the earliest one in
      // the table's order.
      if (auto r = field(std::size_t(it - fields.begin()), entry.value); !r) return r;
    }
    return {};
  }
  if (const auto* a = n.as_array()) {
    // Checked before any value is read, so the index given to the callback below stays within
    // fields.
    if (a->size() > fields.size())
      return std::unexpected(at(n, fmt::format("invalid length {}, expected fewer elements in array", a->size())));
    // Values in an array have no names, and their position alone picks the field. For the engine
    // record 5 or 6 values pass and 4 are refused, with a message that names the full count of 6.
    if (a->size() < min_items)
      return std::unexpected(at(n, fmt::format("invalid length {}, expected {} with {} elements", a->size(), name,
                                               fields.size())));
    for (std::size_t k = 0; k < a->size(); ++k)
      if (auto r = field(k, (*a)[k]); !r) return r;
    return {};
  }
  return std::unexpected(invalid_type(n, name));
}

Read<UiConfig> read_ui(const TomlValue& n) {
  UiConfig ui;
  auto r = record(n, "struct UiConfig", kUiFields, 0, [&](std::size_t k, const TomlValue& v) -> Read<void> {
    if (k == 0) return set(ui.enabled, boolean(v));
    // The limit of 65535 is what makes the narrowing cast below lossless. Port 0 is accepted.
    auto port = unsigned_int(v, std::numeric_limits<std::uint16_t>::max(), "u16");
    if (!port) return std::unexpected(std::move(port.error()));
    ui.port = static_cast<std::uint16_t>(*port);
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return ui;
}

Read<WidgetConfig> read_widget(const TomlValue& n) {
  WidgetConfig w;
  auto r = record(n, "struct WidgetConfig", kWidgetFields, 0, [&](std::size_t k, const TomlValue& v) -> Read<void> {
    if (k == 0) return set(w.auto_launch, word<AutoLaunch>(v, kAutoLaunchWords));
    const auto* hosts = v.as_array();
    if (!hosts) return std::unexpected(invalid_type(v, "a sequence"));
    // A list in the text replaces the hosts that a WidgetConfig starts with and is not added to
    // them, so an empty list leaves none.
    w.external_hosts.clear();
    for (const auto& h : *hosts) {
      auto s = string(h);
      if (!s) return std::unexpected(std::move(s.error()));
      w.external_hosts.push_back(std::move(*s));
    }
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return w;
}

Read<EngineConfig> read_engine(const TomlValue& n) {
  // The TOML integer arrives as a signed 64-bit number, so this limit lets through every value
  // that is not negative.
  constexpr std::uint64_t kMaxGib = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  EngineConfig e;
  auto r = record(n, "struct EngineConfig", kEngineFields, kEngineMinItems,
                  [&](std::size_t k, const TomlValue& v) -> Read<void> {
                    // TOML has no null: every value given, in either form, is a setting.
                    switch (k) {
                      // set needs the same type on both sides, so the plain number is first
                      // converted into a Read of an optional that holds it. A fault goes through
                      // that conversion unchanged.
                      case 0: return set(e.memory_gib, Read<std::optional<std::uint64_t>>(unsigned_int(v, kMaxGib, "u64")));
                      case 1: return set(e.storage_gib, Read<std::optional<std::uint64_t>>(unsigned_int(v, kMaxGib, "u64")));
                      case 2: {
                        auto s = word<StorageBacking>(v, kStorageWords);
                        if (!s) return std::unexpected(std::move(s.error()));
                        e.storage = *s;
                        return {};
                      }
                      case 3: return set(e.cpus, Read<std::optional<std::uint64_t>>(unsigned_int(v, kMaxGib, "u64")));
                      case 4: return set(e.pids, Read<std::optional<std::uint64_t>>(unsigned_int(v, kMaxGib, "u64")));
                      default: {
                        // Two limits with two messages: 256 fails here as no u8, while 2 passes
                        // here and fails the next test, which names the setting.
                        auto s = unsigned_int(v, std::numeric_limits<std::uint8_t>::max(), "u8");
                        if (!s) return std::unexpected(std::move(s.error()));
                        if (*s > 1) return std::unexpected(at(v, fmt::format("[engine] spares must be 0 or 1, not {}", *s)));
                        e.spares = *s == 1;
                        return {};
                      }
                    }
                  });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

// The two host settings, each checked against its one known-good form: they
// end up inside the shell scripts of a run's rewritten workflows.
Read<HostedServiceConfig> read_hosted_service(const TomlValue& n) {
  HostedServiceConfig h;
  auto r = record(n, "struct HostedServiceConfig", kHostedServiceFields, 0,
                  [&](std::size_t k, const TomlValue& v) -> Read<void> {
                    // Both settings are strings, so the value is read before k picks the check. It
                    // is stored after its check has passed.
                    auto s = string(v);
                    if (!s) return std::unexpected(std::move(s.error()));
                    if (k == 0) {
                      if (!valid_web_origin(*s))
                        return std::unexpected(at(v, fmt::format("[hosted_service] web_origin must be \"https://\" and "
                                                                 "a lower-case host name with an optional port, not {}",
                                                                 quote_echo(*s))));
                      h.web_origin = std::move(*s);
                      return {};
                    }
                    if (!valid_host_name(*s))
                      return std::unexpected(
                          at(v, fmt::format("[hosted_service] pages_domain must be a lower-case host name, not {}",
                                            quote_echo(*s))));
                    h.pages_domain = std::move(*s);
                    return {};
                  });
  if (!r) return std::unexpected(std::move(r.error()));
  return h;
}

std::string_view line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t k = 1; k < line; ++k) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  auto end = text.find('\n', start);
  std::string_view out = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // With CRLF line ends the carriage return would otherwise land in the middle of the report.
  if (out.ends_with('\r')) out.remove_suffix(1);
  return out;
}

// The report of a fault: position, gutter, the line, carets under the span,
// and the message.
std::string report(std::string_view text, const Fault& f) {
  // Lines count from 1, so 0 is taken as no position.
  if (!f.where || f.where->begin.line == 0) return f.message;
  const auto& b = f.where->begin;
  const auto& e = f.where->end;
  const std::string number = std::to_string(b.line);
  const std::string gutter(number.size() + 1, ' ');
  std::string_view content = line_of(text, b.line);
  std::size_t carets = 1;
  // A span that runs on to another line gets a single caret at its start.
  if (e.line == b.line && e.column > b.column) carets = e.column - b.column;
  const std::size_t column = b.column == 0 ? 1 : b.column;
  // Keeps the carets on the printed line, with at least one. For a line of size 10 and a span from
  // column 8 to column 20, the 12 carets are cut to 10 + 1 - 8 = 3; a column past the end gets 1.
  carets = std::max<std::size_t>(1, std::min(carets, content.size() + 1 > column ? content.size() + 1 - column : 1));
  // The line's content starts one blank after the bar, so it takes `column` blanks, not one fewer,
  // to put the first caret beneath its character.
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", b.line, column, gutter,
                     number, content, gutter, std::string(column, ' '), std::string(carets, '^'), f.message);
}

bool valid_utf8(std::string_view s) { return vorn_base::is_utf8(s); }

}  // namespace

bool valid_host_name(std::string_view host) {
  // 253 for the name and 63 for a label are the length limits of DNS.
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The test for an empty label also refuses a dot at the start, a dot at the end and two dots
    // in a row, since each of them leaves nothing between two cuts.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_web_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (!origin.starts_with(kScheme)) return false;
  std::string_view rest = origin.substr(kScheme.size());
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    // At most five digits keep value at 99999 or below, so the sum cannot overflow before the
    // range test. Port 0 and forms such as 08080 are refused by their leading zero.
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    std::uint32_t value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return false;
    rest = rest.substr(0, colon);
  }
  // What is left must be a bare host name, so a path, a trailing slash or a user name before an @
  // fails here on its character.
  return valid_host_name(rest);
}

std::expected<CiConfig, std::string> parse(std::string_view text) {
  auto doc = vorn_core::parse_toml(text);
  if (!doc) return std::unexpected(report(text, Fault{std::move(doc.error().description), doc.error().where}));
  CiConfig out;
  // Each section is read into a fresh record with its own defaults and then replaces the one in
  // out as a whole. A section that is absent keeps the defaults of CiConfig.
  auto r = record(*doc, "struct CiConfig", kTopFields, 0, [&](std::size_t k, const TomlValue& v) -> Read<void> {
    if (k == 0) return set(out.ui, read_ui(v));
    if (k == 1) return set(out.widget, read_widget(v));
    if (k == 2) return set(out.engine, read_engine(v));
    return set(out.hosted_service, read_hosted_service(v));
  });
  if (!r) return std::unexpected(report(text, r.error()));
  return out;
}

// A missing file gives the default configuration and is no failure, and so does a path whose
// directory part is not a directory. Other failures to open or read are reported with the path.
std::expected<CiConfig, std::string> load(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / kFileName;
  auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("{}: {}", path.string(), why)); };
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, because later library calls may change errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return CiConfig{};
    return fail(std::strerror(err));
  }
  std::error_code ec;
  // Some platforms let a directory be opened for reading, so a good stream does not yet mean a
  // file.
  if (std::filesystem::is_directory(path, ec)) return fail(std::strerror(EISDIR));
  std::ostringstream buf;
  // An empty file inserts nothing, which sets the fail bit on buf and not on in, so it goes on as
  // an empty text.
  buf << in.rdbuf();
  // A stream need not set errno when a read fails; EIO then stands in, so that the message does
  // not say success.
  if (in.bad()) return fail(std::strerror(errno ? errno : EIO));
  const std::string text = buf.str();
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto parsed = parse(text);
  if (!parsed) return fail(parsed.error());
  return parsed;
}

}  // namespace vorn_service::ci::config
