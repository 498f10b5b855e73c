/*
 * Holds the fixed table of Docker API requests that are let through and turns a method and request
 * target into a RouteMatch, or into an error text. match_request decodes the path once, takes off
 * the version prefix, finds the route whose pattern fits, checks the object's name and then admits
 * only the query keys that route lists. The RouteMatch keeps decoded segments and query pairs, so
 * later code reads and changes plain text through param and set_param. target then writes a new
 * request target from those parts, encoding them afresh instead of reusing the client's spelling.
 */
#include "vorn_service/docker_proxy_routes.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vorn_base/utf8.hpp"

namespace vorn_service::docker_proxy {

namespace {

using H = Handling;
using B = BodyKind;

// Every request a CI job's Docker client sends, and nothing else. A query
// key ending in "*" may be given more than once.
constexpr std::string_view kBuildQuery =
    "t* dockerfile q nocache pull rm forcerm target platform extrahosts shmsize squash buildargs cachefrom ulimits "
    "labels networkmode memory memswap cpushares cpusetcpus cpusetmems cpuperiod cpuquota cgroupparent isolation "
    "version";

// match_request takes the first entry that fits, so a literal path that a placeholder could also
// match has to stand before it. Each pattern starts with "/", which fit drops without looking. The
// query text is a list of keys separated by spaces; an empty one means the route takes no query
// parameter.
constexpr std::array kRoutes = {
    // The engine itself.
    Route{"GET", "/_ping", H::Relay, B::None, ""},
    Route{"HEAD", "/_ping", H::Relay, B::None, ""},
    Route{"GET", "/version", H::Relay, B::None, ""},
    Route{"GET", "/info", H::Relay, B::None, ""},
    Route{"GET", "/events", H::Events, B::None, "since until filters"},
    // Images: list, inspect, pull, tag, build.
    Route{"GET", "/images/json", H::Relay, B::None, "all filters shared-size digests manifests"},
    Route{"GET", "/images/{image}/json", H::Relay, B::None, ""},
    Route{"POST", "/images/create", H::ImagePull, B::None, "fromImage tag platform"},
    Route{"POST", "/images/{image}/tag", H::ImageTag, B::None, "repo tag"},
    Route{"POST", "/build", H::Build, B::Stream, kBuildQuery},
    Route{"POST", "/build/prune", H::Refused, B::None, "", false,
          "the build cache carries no labels, so its prune cannot be kept to this run's objects"},
    Route{"POST", "/images/prune", H::Prune, B::None, "filters"},
    // Containers.
    Route{"GET", "/containers/json", H::ContainerList, B::None, "all limit size filters before since trunc_cmd"},
    Route{"POST", "/containers/create", H::ContainerCreate, B::Json, "name platform"},
    Route{"POST", "/containers/prune", H::Prune, B::None, "filters"},
    Route{"GET", "/containers/{container}/json", H::Relay, B::None, "size"},
    Route{"GET", "/containers/{container}/top", H::Relay, B::None, "ps_args"},
    Route{"GET", "/containers/{container}/logs", H::Relay, B::None,
          "follow stdout stderr since until timestamps tail details"},
    Route{"GET", "/containers/{container}/stats", H::Relay, B::None, "stream one-shot"},
    Route{"POST", "/containers/{container}/resize", H::Relay, B::None, "h w"},
    Route{"POST", "/containers/{container}/start", H::ContainerStart, B::Json, "detachKeys"},
    Route{"POST", "/containers/{container}/stop", H::Relay, B::None, "t signal"},
    Route{"POST", "/containers/{container}/restart", H::Relay, B::None, "t signal"},
    Route{"POST", "/containers/{container}/kill", H::Relay, B::None, "signal"},
    Route{"POST", "/containers/{container}/wait", H::Relay, B::None, "condition"},
    Route{"POST", "/containers/{container}/update", H::ContainerUpdate, B::Json, ""},
    Route{"POST", "/containers/{container}/attach", H::Relay, B::None, "detachKeys logs stream stdin stdout stderr",
          true},
    Route{"POST", "/containers/{container}/exec", H::ExecCreate, B::Json, ""},
    Route{"HEAD", "/containers/{container}/archive", H::Relay, B::None, "path"},
    Route{"GET", "/containers/{container}/archive", H::Relay, B::None, "path"},
    Route{"PUT", "/containers/{container}/archive", H::Relay, B::Stream, "path noOverwriteDirNonDir copyUIDGID"},
    Route{"DELETE", "/containers/{container}", H::ContainerRemove, B::None, "v force link"},
    // Execs.
    Route{"POST", "/exec/{exec}/start", H::ExecStart, B::Json, "", true},
    Route{"POST", "/exec/{exec}/resize", H::Relay, B::None, "h w"},
    Route{"GET", "/exec/{exec}/json", H::Relay, B::None, ""},
    // Volumes.
    Route{"GET", "/volumes", H::VolumeList, B::None, "filters"},
    Route{"POST", "/volumes/create", H::VolumeCreate, B::Json, ""},
    Route{"POST", "/volumes/prune", H::Prune, B::None, "filters"},
    Route{"GET", "/volumes/{volume}", H::Relay, B::None, ""},
    Route{"DELETE", "/volumes/{volume}", H::VolumeRemove, B::None, "force"},
    // Networks.
    Route{"GET", "/networks", H::NetworkList, B::None, "filters"},
    Route{"POST", "/networks/create", H::NetworkCreate, B::Json, ""},
    Route{"POST", "/networks/prune", H::Prune, B::None, "filters"},
    Route{"GET", "/networks/{network}", H::Relay, B::None, "verbose scope"},
    Route{"DELETE", "/networks/{network}", H::Relay, B::None, ""},
    Route{"POST", "/networks/{network}/connect", H::NetworkConnect, B::Json, ""},
    Route{"POST", "/networks/{network}/disconnect", H::NetworkDisconnect, B::Json, ""},
};

// The oldest API version served: older ones read container starts and
// creates in ways the checks here do not follow.
constexpr int kMinMinorVersion = 24;

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a//b" gives
// "a", "" and "b", and an empty text gives one empty piece. match_request relies on this to refuse
// doubled and trailing slashes, while the query readers skip empty pieces.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Percent-decoding that refuses what the engine's URL reader refuses: a
// "%" without two hexadecimal digits after it. In a query "+" is a space.
std::optional<std::string> strict_decode(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two more characters must follow, so "%4" at the end of the text is refused before it is
      // read past.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = vorn_base::hex_digit(text[i + 1]);
      const int lo = vorn_base::hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Steps over both digits, so the text is decoded exactly once: "%2541" becomes "%41" and not
      // "A". match_request refuses a "%" left in a path, and in a query it stays as plain text.
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Reads "v1.41" as minor 41, and writes `minor` only when it returns true. At most four digits are
// taken on each side of the dot, which keeps std::stoi from overflowing and throwing. Something
// like "v1.24.1" is no version here; it stays an ordinary segment, which no route pattern begins
// with.
bool version_segment(std::string_view seg, int& minor) {
  if (seg.size() < 4 || seg[0] != 'v') return false;
  const std::size_t dot = seg.find('.');
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == seg.size()) return false;
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view major = seg.substr(1, dot - 1);
  const std::string_view rest = seg.substr(dot + 1);
  if (!digits(major) || !digits(rest)) return false;
  // A major version above 1 counts as minor 1000, which puts it over the kMinMinorVersion floor
  // whatever its own minor is.
  minor = std::stoi(std::string(major)) > 1 ? 1000 : std::stoi(std::string(rest));
  return true;
}

// Checks one segment of an image reference. A slash is not in the set because the reference has
// already been split at its slashes: "registry:5000/team/app" arrives as three segments.
bool image_segment(std::string_view seg) {
  return !seg.empty() && std::all_of(seg.begin(), seg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':' || c == '@';
  });
}

// A word in braces that is not listed here is compared as literal text by fit, so a new
// placeholder in the route table needs a line here too.
std::optional<ObjectKind> placeholder(std::string_view seg) {
  if (seg == "{container}") return ObjectKind::Container;
  if (seg == "{exec}") return ObjectKind::Exec;
  if (seg == "{volume}") return ObjectKind::Volume;
  if (seg == "{network}") return ObjectKind::Network;
  if (seg == "{image}") return ObjectKind::Image;
  return std::nullopt;
}

// Whether `segments` fit the route's pattern; the object they name.
std::optional<std::optional<PathObject>> fit(const Route& route, const std::vector<std::string>& segments) {
  // The outer optional of the result says whether the route fits, the inner one whether its
  // pattern names an object. "/version" fits with no object.
  const auto pattern = split(route.pattern.substr(1), '/');
  std::optional<PathObject> object;
  std::size_t at = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    const auto kind = placeholder(pattern[p]);
    if (!kind) {
      if (at >= segments.size() || segments[at] != pattern[p]) return std::nullopt;
      ++at;
      continue;
    }
    const std::size_t after = pattern.size() - p - 1;  // literal segments after the object
    // Leaves at least one segment for the object, and keeps the unsigned subtraction below from
    // wrapping around.
    if (segments.size() < at + 1 + after) return std::nullopt;
    // An image reference may hold slashes, so it takes all segments but the pattern's literal
    // tail. For /images/registry/team/app/json there are 5 segments, `at` is 1 and `after` is 1,
    // so count is 3 and the name becomes "registry/team/app". The other kinds take exactly one
    // segment.
    const std::size_t count = *kind == ObjectKind::Image ? segments.size() - at - after : 1;
    PathObject o{*kind, "", at, count};
    for (std::size_t i = 0; i < count; ++i) o.name += (i ? "/" : "") + segments[at + i];
    object = std::move(o);
    at += count;
  }
  // Segments left over mean the path is longer than the pattern, as with /version/x against
  // "/version".
  if (at != segments.size()) return std::nullopt;
  return object;
}

// Keys are compared whole and by case. The word "t*" admits the key "t" and sets `repeatable`; the
// star itself is not part of the key. Empty words are skipped, so an empty key, as in "?=x",
// matches on no route.
bool allows_key(const Route& route, std::string_view key, bool& repeatable) {
  for (const auto word : split(route.query, ' ')) {
    if (word.empty()) continue;
    const bool star = word.ends_with('*');
    if ((star ? word.substr(0, word.size() - 1) : word) == key) {
      repeatable = star;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 80;
  // The cut is made in bytes and can fall inside a multi-byte character, so the UTF-8 repair has
  // to come after it.
  std::string s = vorn_base::lossy_utf8(text.substr(0, kShown));
  if (text.size() > kShown) s += "...";
  return s;
}

std::string_view object_kind_word(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Container: return "container";
    case ObjectKind::Exec: return "exec";
    case ObjectKind::Volume: return "volume";
    case ObjectKind::Network: return "network";
    case ObjectKind::Image: return "image";
  }
  return "object";
}

// The table has static storage, so the span and the Route pointers kept in a RouteMatch stay valid
// for the whole run.
std::span<const Route> routes() { return kRoutes; }

// The first character must be a letter or digit, which rules out "..", "-x" and "_x"; slashes and
// colons are refused anywhere.
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Only the empty text, "0", "no", "false" and "none" are false, in any letter case. Everything
// else is true, even "off" or "f", and blanks are not trimmed.
bool query_true(std::string_view value) {
  std::string lower(value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(lower.empty() || lower == "0" || lower == "no" || lower == "false" || lower == "none");
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a byte such as 0xC3 must give the index 12 and then 3, for "%C3",
  // where a signed char could give a negative index.
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns the first value of the key; a key given without a value yields an empty text, not
// nullopt. The view points into `query`, so a later set_param can leave it dangling.
std::optional<std::string_view> RouteMatch::param(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

// Replaces the first pair with this key and leaves later repeats alone. The key is not checked
// against the route's list.
void RouteMatch::set_param(std::string_view key, std::string value) {
  for (auto& [k, v] : query)
    if (k == key) {
      v = std::move(value);
      return;
    }
  query.emplace_back(std::string(key), std::move(value));
}

std::string RouteMatch::target(std::optional<std::string_view> object_text) const {
  std::string out = version;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (object && i == object->first) {
      if (object_text) {
        // The replacement is encoded as one segment, so a slash in it becomes "%2F", while an
        // unreplaced image reference keeps its plain slashes.
        out += "/" + percent_encode(*object_text);
      } else {
        for (std::size_t j = 0; j < object->count; ++j) out += "/" + percent_encode(segments[i + j]);
      }
      // Together with the loop's own step this passes the whole object. With first 1 and count 2,
      // i goes from 1 to 2 and then to 3, the literal after the name.
      i += object->count - 1;
      continue;
    }
    out += "/" + percent_encode(segments[i]);
  }
  for (std::size_t i = 0; i < query.size(); ++i)
    out += (i ? "&" : "?") + percent_encode(query[i].first) + "=" + percent_encode(query[i].second);
  return out;
}

// Leaves out the version and the query, so query values do not reach the messages built from it.
std::string RouteMatch::describe() const {
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return fmt::format("{} {}", route ? route->method : "?", shown(path));
}

std::expected<RouteMatch, std::string> match_request(std::string_view method, std::string_view target) {
  if (!target.starts_with('/')) return std::unexpected("only origin-form targets are served");
  const auto not_canonical = [] { return std::unexpected(std::string("the target is not a canonical API path")); };
  if (target.find('#') != std::string_view::npos) return not_canonical();
  const std::size_t q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  const std::string_view raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  // The path as the router reads it: no encoded separator, nothing that is
  // not printable ASCII, no empty, "." or ".." segment.
  auto path = strict_decode(raw_path, false);
  if (!path) return not_canonical();
  // This looks at the raw path because after decoding "%2F" could not be told from a real slash.
  // Setting bit 0x20 lowers the hex letters and leaves digits as they are, so "%2F" and "%2f" both
  // give "2f".
  for (std::size_t i = 0; i + 2 < raw_path.size(); ++i) {
    if (raw_path[i] != '%') continue;
    const std::string pair{static_cast<char>(raw_path[i + 1] | 0x20), static_cast<char>(raw_path[i + 2] | 0x20)};
    if (pair == "2f" || pair == "5c") return not_canonical();
  }
  for (const char c : *path)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '\\' || c == '%' ||
        c == '?' || c == '#')
      return not_canonical();
  RouteMatch m;
  for (const auto seg : split(std::string_view(*path).substr(1), '/')) {
    if (seg.empty() || seg == "." || seg == "..") return not_canonical();
    m.segments.emplace_back(seg);
  }
  int minor = 0;
  if (m.segments.size() > 1 && version_segment(m.segments.front(), minor)) {
    if (minor < kMinMinorVersion)
      return std::unexpected(fmt::format("API version {} is older than the proxy serves (1.{})", m.segments.front(),
                                         kMinMinorVersion));
    m.version = "/" + m.segments.front();
    // The version must go before matching: patterns do not carry it, and object->first has to
    // index the same segments that target() walks.
    m.segments.erase(m.segments.begin());
  }

  for (const Route& route : kRoutes) {
    if (route.method != method) continue;
    auto object = fit(route, m.segments);
    if (!object) continue;
    m.route = &route;
    m.object = std::move(*object);
    break;
  }
  if (!m.route) {
    std::string shown_path;
    for (const auto& s : m.segments) shown_path += "/" + s;
    return std::unexpected(
        fmt::format("{} {} is not a request the proxy serves", shown(method), shown(shown_path)));
  }
  // Comes before the name and query checks, so the client gets the route's reason whatever else it
  // sent.
  if (m.route->handling == Handling::Refused) return std::unexpected(fmt::format("{}: {}", m.describe(), m.route->reason));
  if (m.object) {
    const bool ok = m.object->kind == ObjectKind::Image
                        ? std::all_of(m.segments.begin() + static_cast<std::ptrdiff_t>(m.object->first),
                                      m.segments.begin() + static_cast<std::ptrdiff_t>(m.object->first + m.object->count),
                                      [](const std::string& s) { return image_segment(s); })
                        : plain_name(m.object->name);
    if (!ok)
      return std::unexpected(
          fmt::format("{} reference {} is not a plain name", object_kind_word(m.object->kind), shown(m.object->name)));
  }

  // The query, read as the engine reads it, and only the route's keys.
  for (const auto piece : split(raw_query, '&')) {
    if (piece.empty()) continue;
    // Splits at the first "=" only, so "a=b=c" is the key "a" with the value "b=c".
    const std::size_t eq = piece.find('=');
    auto key = strict_decode(piece.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : strict_decode(piece.substr(eq + 1), true);
    if (!key || !value) return std::unexpected(std::string("the query is not canonical"));
    if (!vorn_base::is_utf8(*key) || !vorn_base::is_utf8(*value))
      return std::unexpected(std::string("the query is not UTF-8"));
    bool repeatable = false;
    if (!allows_key(*m.route, *key, repeatable))
      return std::unexpected(fmt::format("{} takes no query parameter {}", m.describe(), shown(*key)));
    // The comparison uses decoded keys, so "force=0&f%6Frce=1" counts as giving "force" twice. A
    // single-valued key thus has one value for param to find.
    if (!repeatable && m.param(*key))
      return std::unexpected(fmt::format("{} gives the query parameter {} twice", m.describe(), shown(*key)));
    m.query.emplace_back(std::move(*key), std::move(*value));
  }
  return m;
}

}  // namespace vorn_service::docker_proxy
