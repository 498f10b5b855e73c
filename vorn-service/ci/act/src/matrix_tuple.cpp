/*
 * Turns a JSON object of matrix axes into a tuple, refuses one that breaks a limit, and writes it
 * back as canonical JSON. read_tuple fills the axes and returns them only if validate passes; a
 * tuple filled in another way has to be validated by its caller, since to_value and canonical_json
 * check nothing. Validation walks the values with one Counter, which adds up the length the
 * canonical text would have without building it. The first broken limit ends the walk, and its
 * fixed message becomes the error.
 */
#include "vorn_service/ci/matrix_tuple.hpp"

#include <limits>

namespace vorn_service::ci::act_coverage {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kAxisBound = "matrix axis bound exceeded";
constexpr std::string_view kUnsafeKey = "unsafe matrix key";
constexpr std::string_view kByteBound = "matrix byte bound exceeded";
constexpr std::string_view kStringBound = "matrix string bound exceeded";
constexpr std::string_view kFloats = "matrix floats unsupported";
constexpr std::string_view kDepthOrNodes = "matrix depth or node bound exceeded";

using Check = std::expected<void, std::string>;
Check fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Keys must be 1 to 64 bytes without C0 controls, DEL or C1 controls
// (U+0080..U+009F, encoded as C2 80..C2 9F).
bool safe_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < key.size()) {
      const auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The length of the text written as a canonical JSON string.
std::expected<std::size_t, std::string> string_size(std::string_view text) {
  // The limit applies to the raw bytes, before escaping makes the text longer.
  if (text.size() > kMaxStringBytes) return std::unexpected(std::string(kStringBound));
  // Starts with the two quotes. The three bytes a, quote, newline come to 2 + 1 + 2 + 2 = 7.
  std::size_t size = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
      size += 2;
    else if (c < 0x20)
      size += 6;
    else
      size += 1;  // a multi-byte character counts its UTF-8 bytes
  }
  return size;
}

class Counter {
 public:
  Check add(std::size_t n) {
    // Testing n first keeps the subtraction from wrapping below zero. A total of exactly the
    // maximum still passes.
    if (n > kMaxCanonicalBytes || bytes_ > kMaxCanonicalBytes - n) return fail(kByteBound);
    bytes_ += n;
    return {};
  }
  Check key(const std::string& key) {
    if (!safe_key(key)) return fail(kUnsafeKey);
    auto size = string_size(key);
    if (!size) return std::unexpected(size.error());
    // The extra byte is the colon after the key.
    return add(*size + 1);
  }
  Check visit(const Json& v, std::size_t level) {
    ++nodes_;
    // Checked before descending, so the recursion cannot go deeper than kMaxDepth.
    if (level > kMaxDepth || nodes_ > kMaxNodes) return fail(kDepthOrNodes);
    switch (v.type()) {
      case Json::value_t::null: return add(4);
      case Json::value_t::boolean: return add(v.get<bool>() ? 4 : 5);
      case Json::value_t::number_float: return fail(kFloats);
      // Unsigned numbers have their own case because values above the signed 64-bit maximum would
      // not survive the signed read below.
      case Json::value_t::number_unsigned: return add(std::to_string(v.get<std::uint64_t>()).size());
      case Json::value_t::number_integer: return add(std::to_string(v.get<std::int64_t>()).size());
      case Json::value_t::string: {
        auto size = string_size(v.get_ref<const std::string&>());
        if (!size) return std::unexpected(size.error());
        return add(*size);
      }
      case Json::value_t::array: {
        // Two brackets and one comma fewer than the elements make size + 1; an empty array is just
        // the brackets. [1,null] counts 3 + 1 + 4 = 8.
        if (auto r = add(v.empty() ? 2 : v.size() + 1); !r) return r;
        for (const auto& item : v)
          if (auto r = visit(item, level + 1); !r) return r;
        return {};
      }
      case Json::value_t::object: {
        if (auto r = add(v.empty() ? 2 : v.size() + 1); !r) return r;
        for (const auto& [k, member] : v.items()) {
          if (auto r = key(k); !r) return r;
          if (auto r = visit(member, level + 1); !r) return r;
        }
        return {};
      }
      // Neither kind has a JSON text form, so both are refused, with the message used for floats.
      case Json::value_t::binary:
      case Json::value_t::discarded: return fail(kFloats);
    }
    return {};
  }

  // Starts at 1 for the tuple's own object, which validate sizes itself instead of passing it to
  // visit.
  std::size_t nodes_ = 1;

 private:
  std::size_t bytes_ = 0;
};

}  // namespace

Check ActMatrixTuple::validate() const {
  if (axes.size() > kMaxAxes) return fail(kAxisBound);
  Counter counter;
  if (auto r = counter.add(axes.empty() ? 2 : axes.size() + 1); !r) return r;
  for (const auto& [name, value] : axes) {
    if (auto r = counter.key(name); !r) return r;
    // The tuple's object is level 0, so axis values start at level 1.
    if (auto r = counter.visit(value, 1); !r) return r;
  }
  return {};
}

Json ActMatrixTuple::to_value() const {
  Json out = Json::object();
  for (const auto& [name, value] : axes) out[name] = value;
  return out;
}

// nlohmann's objects already hold their keys in byte order, so the sorted
// writer gives the canonical form.
std::string ActMatrixTuple::canonical_json() const { return json::dump_sorted(to_value()); }

std::expected<ActMatrixTuple, std::string> read_tuple(const json::Value& value) {
  if (value.kind != json::Kind::Object) return std::unexpected(std::string("matrix tuple must be an object"));
  ActMatrixTuple tuple;
  // A repeated key overwrites the earlier value, so the last one wins.
  for (const auto& member : value.members) tuple.axes[member.key] = json::to_generic(member.value);
  if (auto r = tuple.validate(); !r) return std::unexpected(r.error());
  return tuple;
}

}  // namespace vorn_service::ci::act_coverage
