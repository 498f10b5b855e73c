/*
 * Holds the parameters of a run as three key/value maps (inputs, matrix, env) and moves them
 * between command-line text, act arguments, JSON and a one-line summary. The add methods only
 * split text and refuse a repeated key, and the JSON readers only check shape. The rules about
 * names, sizes and triggers sit in RunParams::validate, which none of the other functions here
 * call, so a caller has to run it once the maps are filled and before act_args is used.
 */
#include "vorn_service/ci/params.hpp"

#include <fmt/format.h>

#include "vorn_service/ci/literal.hpp"

namespace vorn_service::ci::params {
namespace {

// The position of a name is the index read_params gets back: 0 selects inputs, 1 matrix and 2 env.
// Reordering this table without that selection would file values in the wrong map.
constexpr std::string_view kFields[] = {"inputs", "matrix", "env"};
constexpr std::size_t kArrayDefaults[] = {0, 1, 2};
constexpr json::Shape kShape{"struct RunParams", kFields, true, true, kArrayDefaults};

// Looked for anywhere in the upper-cased name, so MY_TOKEN_ID is refused and so is TOKENIZER.
// Entries must be upper case themselves, or they can never match.
constexpr std::string_view kReservedWords[] = {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "PRIVATE_KEY"};
// Looked for only at the start: GITHUB_SHA is refused while MY_GITHUB_SHA is not.
constexpr std::string_view kReservedPrefixes[] = {"GITHUB_", "ACTIONS_", "RUNNER_", "ACT_"};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Splits at the first separator only, so later ones stay in the value: with '=' the text "A=b=c"
// gives key A and value "b=c". "A=" is accepted with an empty value, while "=b" and text with no
// separator are errors.
std::expected<void, std::string> add(ParamMap& map, std::string_view option, char sep, std::string_view form,
                                     std::string_view text) {
  auto at = text.find(sep);
  if (at == std::string_view::npos || at == 0)
    return std::unexpected(fmt::format("{} takes {}, not {}", option, form, quote_echo(text)));
  return insert(map, option, std::string(text.substr(0, at)), std::string(text.substr(at + 1)));
}

// The empty check comes first because the next step reads key[0]. The limit counts bytes, and only
// ASCII passes the character tests, so bytes and characters agree for an accepted key.
bool key_ok(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  if (!ascii_letter(key[0]) && key[0] != '_') return false;
  for (char c : key.substr(1))
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-') return false;
  return true;
}

// At most kMaxValueBytes and no code point in U+0000..U+001F or U+007F..U+009F.
bool value_ok(std::string_view value) {
  if (value.size() > kMaxValueBytes) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
    // the test below would refuse all non-ASCII text.
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // UTF-8 encodes U+0080..U+009F as 0xC2 followed by 0x80..0x9F. So C2 85 (U+0085) is refused
    // and C2 A0 (U+00A0) passes. The bound on i keeps the look-ahead inside the value.
    if (c == 0xC2 && i + 1 < value.size()) {
      auto n = static_cast<unsigned char>(value[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Stricter than key_ok: '-' is not allowed, so "my-var" passes as an input key but fails as an
// environment name.
bool env_name_ok(std::string_view key) {
  if (key.empty() || ascii_digit(key[0])) return false;
  for (char c : key)
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_') return false;
  return true;
}

// Works on an upper-cased copy, so github_sha is caught just like GITHUB_SHA.
bool env_name_reserved(std::string_view key) {
  std::string upper(key);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (auto word : kReservedWords)
    if (upper.find(word) != std::string::npos) return true;
  for (auto prefix : kReservedPrefixes)
    if (upper.starts_with(prefix)) return true;
  return false;
}

// Compares entry by entry, key before value, and the first difference decides. If one map runs out
// first it is the lesser: {a:1} sorts before {a:1, b:2}, but {a:2} sorts after it.
std::strong_ordering cmp_maps(const ParamMap& a, const ParamMap& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (auto c = ia->first.compare(ib->first); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = ia->second.compare(ib->second); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (ia == a.end() && ib == b.end()) return std::strong_ordering::equal;
  return ia == a.end() ? std::strong_ordering::less : std::strong_ordering::greater;
}

// An empty map leaves out its key as well, so parameters with nothing set are written as {}.
void write_map(json::Writer& w, std::string_view name, const ParamMap& map) {
  if (map.empty()) return;
  w.key(name);
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

// Stops at the first value that is not a string. Unlike insert, a repeated key is no error here.
json::Read<ParamMap> read_map(const json::Value& v, json::Source src) {
  if (v.kind != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map", src));
  ParamMap out;
  for (const auto& m : v.members) {
    auto s = json::get_string(m.value, src);
    if (!s) return std::unexpected(std::move(s.error()));
    out.insert_or_assign(m.key, std::move(*s));  // a repeated key keeps its last value
  }
  return out;
}

}  // namespace

// On a repeat the new value has already replaced the old one when the error is returned, so the
// map should not be used further after a failure.
std::expected<void, std::string> insert(ParamMap& map, std::string_view option, std::string key, std::string value) {
  auto [it, fresh] = map.insert_or_assign(std::move(key), std::move(value));
  if (!fresh) return std::unexpected(fmt::format("{} {} given twice", option, it->first));
  return {};
}

std::expected<void, std::string> RunParams::add_input(std::string_view text) {
  return add(inputs, "--input", '=', "K=V", text);
}
std::expected<void, std::string> RunParams::add_matrix(std::string_view text) {
  return add(matrix, "--matrix", ':', "K:V", text);
}
std::expected<void, std::string> RunParams::add_env(std::string_view text) { return add(env, "--env", '=', "K=V", text); }

// Reports the first fault found: general limits for all three maps, then the rules for matrix and
// env, then the trigger.
std::expected<void, std::string> RunParams::validate(provider::Trigger trigger) const {
  const std::pair<const ParamMap*, std::string_view> maps[] = {{&inputs, "--input"}, {&matrix, "--matrix"}, {&env, "--env"}};
  for (const auto& [map, option] : maps) {
    if (map->size() > kMaxEntries) return std::unexpected(fmt::format("at most {} {} entries", kMaxEntries, option));
    for (const auto& [k, v] : *map) {
      // The key goes through quote_echo because it may hold anything at this point. Later messages
      // print k as it is, which relies on this check having passed.
      if (!key_ok(k))
        return std::unexpected(fmt::format(
            "{} key {} must start with a letter or '_' and hold only letters, digits, '_' and '-' (at most {})", option,
            quote_echo(k), kMaxKeyBytes));
      if (!value_ok(v))
        return std::unexpected(
            fmt::format("{} {}: a value is at most {} bytes with no control characters", option, k, kMaxValueBytes));
    }
  }
  // act_args joins matrix entries with ':', so a colon in the value would make the argument
  // ambiguous. add_matrix accepts "a:b:c" as a with value "b:c", and it is refused here.
  for (const auto& [k, v] : matrix)
    if (v.find(':') != std::string::npos) return std::unexpected(fmt::format("--matrix {}: a value cannot contain ':'", k));
  for (const auto& [k, v] : env) {
    if (!env_name_ok(k)) return std::unexpected(fmt::format("--env {}: an environment name is letters, digits and '_'", k));
    if (env_name_reserved(k))
      return std::unexpected(fmt::format(
          "--env {}: secrets and runner-owned names never travel through --env (use --github-token for the "
          "daemon-owned token)",
          k));
  }
  // provider::github_event copies inputs into the payload for these two triggers only, so with
  // another trigger they would be lost silently.
  if (!inputs.empty() && trigger != provider::Trigger::WorkflowDispatch && trigger != provider::Trigger::WorkflowCall)
    return std::unexpected(
        fmt::format("--input needs --event workflow_dispatch or workflow_call, not {}", provider::to_word(trigger)));
  return {};
}

// Each entry becomes two elements, the option and the joined pair, such as "--matrix" then
// "os:linux". A space in a value therefore stays inside one element.
std::vector<std::string> RunParams::act_args() const {
  std::vector<std::string> out;
  const std::tuple<const ParamMap*, const char*, char> maps[] = {
      {&inputs, "--input", '='}, {&matrix, "--matrix", ':'}, {&env, "--env", '='}};
  for (const auto& [map, option, sep] : maps) {
    for (const auto& [k, v] : *map) {
      out.emplace_back(option);
      out.push_back(k + sep + v);
    }
  }
  return out;
}

// Gives text such as "inputs: a=1, b=2; env: X=y". Empty maps are skipped, and nullopt means all
// three were empty.
std::optional<std::string> RunParams::describe() const {
  const std::tuple<const ParamMap*, const char*, char> maps[] = {
      {&inputs, "inputs", '='}, {&matrix, "matrix", ':'}, {&env, "env", '='}};
  std::string out;
  for (const auto& [map, name, sep] : maps) {
    if (map->empty()) continue;
    if (!out.empty()) out += "; ";
    out += name;
    out += ": ";
    bool first = true;
    for (const auto& [k, v] : *map) {
      if (!first) out += ", ";
      first = false;
      out += k;
      out += sep;
      out += v;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// inputs weigh most, then matrix, then env; a later map counts only when the earlier ones are
// equal.
std::strong_ordering RunParams::cmp(const RunParams& other) const {
  if (auto c = cmp_maps(inputs, other.inputs); c != 0) return c;
  if (auto c = cmp_maps(matrix, other.matrix); c != 0) return c;
  return cmp_maps(env, other.env);
}

bool RunParams::eq(const RunParams& other) const {
  return inputs == other.inputs && matrix == other.matrix && env == other.env;
}

void write(json::Writer& w, const RunParams& p) {
  w.begin_object();
  write_map(w, "inputs", p.inputs);
  write_map(w, "matrix", p.matrix);
  write_map(w, "env", p.env);
  w.end_object();
}

std::string to_compact(const RunParams& p) {
  json::Writer w;
  write(w, p);
  return w.take();
}

// Leaves out empty maps as write does, but nlohmann::json sorts its keys, so env comes before
// inputs here.
nlohmann::json to_value(const RunParams& p) {
  nlohmann::json o = nlohmann::json::object();
  if (!p.inputs.empty()) o["inputs"] = p.inputs;
  if (!p.matrix.empty()) o["matrix"] = p.matrix;
  if (!p.env.empty()) o["env"] = p.env;
  return o;
}

// No field is required, so {} reads as empty parameters.
json::Read<RunParams> read_params(const json::Value& v, json::Source src) {
  return json::read_struct<RunParams>(v, src, kShape, {}, [&](RunParams& p, std::size_t k, const json::Value& x) {
    ParamMap& target = k == 0 ? p.inputs : k == 1 ? p.matrix : p.env;
    return json::set(target, read_map(x, src));
  });
}

std::expected<RunParams, std::string> params_from_text(std::string_view text) {
  return json::read_text<RunParams>(text, read_params);
}

std::expected<RunParams, std::string> params_from_value(const nlohmann::json& value) {
  return json::read_collected<RunParams>(json::from_generic(value), read_params);
}

}  // namespace vorn_service::ci::params
