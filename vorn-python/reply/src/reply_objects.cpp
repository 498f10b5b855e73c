#include "vorn_native/reply_objects.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorn_base/json_escape.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_core/json_writer.hpp"

namespace vorn_native {

namespace {

// Deeper texts are left to json.loads, which has its own limit.
constexpr int kMaxDepth = 200;
// Distinct texts each memo keeps per reply; a reply has a few dozen keys
// and a few dozen short values (states, conclusions, branch and step names).
constexpr unsigned kMemoBits = 8;
constexpr std::size_t kMemoSlots = std::size_t(1) << kMemoBits;
constexpr std::size_t kMaxRemembered = kMemoSlots / 2;
// String values up to this length are shared too: a CI reply repeats the
// same few, while its long values (messages, paths) are mostly distinct.
constexpr std::size_t kSharedValueBytes = 16;
// No memo slot.
constexpr std::uint32_t kNoSlot = UINT32_MAX;

// An owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(Ref&& other) noexcept : o_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    Py_XDECREF(o_);
    o_ = other.release();
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

using vorn_base::put_utf8;

// Reads the grammar json.loads reads, and gives up (nullptr, no error set)
// wherever json.loads would do something this reader does not: raise, read
// NaN or Infinity, make an integer beyond 64 bits or a lone surrogate, or go
// deeper than kMaxDepth.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  ~Reader() {
    for (PyObject* item : items_) Py_DECREF(item);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Ref document() {
    skip_ws();
    Ref v = value(0, kNoSlot);
    if (!v) return v;
    skip_ws();
    if (p_ != end_) return Ref();
    return v;
  }

 private:
  void skip_ws() {
    // The tools' replies are compact: mostly the first byte is past ' '.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  Ref constant(PyObject* o) {
    Py_INCREF(o);
    return Ref(o);
  }

  // A value; `under` is the memo slot of the key it stands under (or of
  // the key of the array it is an item of), kNoSlot when there is none.
  Ref value(int depth, std::uint32_t under) {
    if (p_ >= end_) return Ref();
    switch (*p_) {
      case '"':
        ++p_;
        return string_value(under);
      case '{':
        if (depth >= kMaxDepth) return Ref();
        ++p_;
        return object(depth + 1, under);
      case '[':
        if (depth >= kMaxDepth) return Ref();
        ++p_;
        return array(depth + 1, under);
      case 'n':
        return word("null") ? constant(Py_None) : Ref();
      case 't':
        return word("true") ? constant(Py_True) : Ref();
      case 'f':
        return word("false") ? constant(Py_False) : Ref();
      default:
        return number();
    }
  }

  // After the opening brace. A repeated key keeps its first place and its
  // last value, as the dict json.loads fills does.
  //
  // A reply's objects come in a few shapes, each many times over: the key
  // after a key is mostly the one that followed it last time, and the first
  // key of an object under a key the one that came first there last time.
  // The key memo remembers both, so a key is mostly told by comparing its
  // bytes with the one foreseen.
  Ref object(int depth, std::uint32_t under) {
    Ref dict(PyDict_New());
    if (!dict) return dict;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return dict;
    }
    bool first = true;
    std::uint32_t before = kNoSlot;
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return Ref();
      ++p_;
      std::uint32_t& foreseen = first ? keys_.first(under) : keys_.next(before);
      std::uint32_t slot = foreseen;
      Ref key;
      if (slot != kNoSlot && keys_.stands_at(slot, p_, end_)) {
        key = keys_.take(slot, p_);
      } else {
        key = string(true, slot);
        if (!key) return key;
        // `foreseen` stays valid: a slot's predictions never move, and the
        // dummy slot kNoSlot refers to is never written through.
        if (&foreseen != &keys_.dummy()) foreseen = slot;
      }
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return Ref();
      ++p_;
      skip_ws();
      Ref member = value(depth, slot);
      if (!member || PyDict_SetItem(dict.get(), key.get(), member.get()) != 0) return Ref();
      first = false;
      before = slot;
      skip_ws();
      if (p_ >= end_) return Ref();
      if (*p_ == '}') {
        ++p_;
        return dict;
      }
      if (*p_ != ',') return Ref();
      ++p_;
      skip_ws();
    }
  }

  // A string value after its opening quote. A key mostly holds the same
  // short value again (a status, a conclusion, a stage), which the key memo
  // remembers for it.
  Ref string_value(std::uint32_t under) {
    std::uint32_t& foreseen = keys_.value(under);
    std::uint32_t slot = foreseen;
    if (slot != kNoSlot && values_.stands_at(slot, p_, end_)) return values_.take(slot, p_);
    Ref s = string(false, slot);
    if (s && &foreseen != &keys_.dummy()) foreseen = slot;
    return s;
  }

  // After the opening bracket. The items wait on items_ until the list is
  // made at its size.
  Ref array(int depth, std::uint32_t under) {
    const std::size_t first = items_.size();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return Ref(PyList_New(0));
    }
    for (;;) {
      Ref item = value(depth, under);
      if (!item) return drop_items(first);
      items_.push_back(item.get());
      item.release();
      skip_ws();
      if (p_ >= end_) return drop_items(first);
      if (*p_ == ']') {
        ++p_;
        break;
      }
      if (*p_ != ',') return drop_items(first);
      ++p_;
      skip_ws();
    }
    Ref list(PyList_New(static_cast<Py_ssize_t>(items_.size() - first)));
    if (!list) return drop_items(first);
    for (std::size_t k = first; k < items_.size(); ++k)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k - first), items_[k]);  // steals the reference
    items_.resize(first);
    return list;
  }

  Ref drop_items(std::size_t first) {
    for (std::size_t k = first; k < items_.size(); ++k) Py_DECREF(items_[k]);
    items_.resize(first);
    return Ref();
  }

  // Passes over the bytes a string holds as they are, up to the first
  // quotation mark, reverse solidus or control character (which json.loads
  // refuses), or to the end.
  void pass_plain() {
#if defined(__SSE2__)
    // Sixteen bytes at a time while the text has them: most strings end in
    // the first block.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      if (const int marks = _mm_movemask_epi8(stops)) {
        p_ += __builtin_ctz(static_cast<unsigned>(marks));
        return;
      }
      p_ += 16;
    }
#endif
    // The writer's own scan for the same bytes.
    p_ += vorn_core::json::detail::plain_prefix(std::string_view(p_, static_cast<std::size_t>(end_ - p_)),
                                                vorn_core::json::InvalidUtf8::kept);
  }

  // After the opening quote. `slot` is set to the memo slot that holds the
  // text, or kNoSlot when no memo holds it.
  Ref string(bool key, std::uint32_t& slot) {
    slot = kNoSlot;
    const char* begin = p_;
    pass_plain();
    if (p_ >= end_) return Ref();
    if (*p_ == '\\') return escaped(begin);
    if (*p_ != '"') return Ref();
    const std::string_view text(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    if (key) return keys_.get(text, end_, slot);
    if (text.size() <= kSharedValueBytes) return values_.get(text, end_, slot);
    return decoded(text);
  }

  // A string with an escape, from `begin`, its first byte; p_ is at the
  // first reverse solidus.
  Ref escaped(const char* begin) {
    buffer_.assign(begin, p_);
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return decoded(buffer_);
      }
      if (c < 0x20) return Ref();
      if (c != '\\') {
        buffer_ += static_cast<char>(c);
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return Ref();
      const char e = p_[1];
      p_ += 2;
      if (e != 'u') {
        const int byte = vorn_base::json_escaped_byte(e);
        if (byte < 0) return Ref();
        buffer_ += static_cast<char>(byte);
        continue;
      }
      const int unit = hex4();
      if (unit < 0) return Ref();
      std::uint32_t cp = static_cast<std::uint32_t>(unit);
      if (vorn_base::is_low_surrogate(cp)) return Ref();  // a lone low surrogate
      if (vorn_base::is_high_surrogate(cp)) {
        // Only a pair makes a character; json.loads keeps a lone one.
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return Ref();
        p_ += 2;
        const int low = hex4();
        if (low < 0 || !vorn_base::is_low_surrogate(static_cast<std::uint32_t>(low))) return Ref();
        cp = vorn_base::from_surrogates(cp, static_cast<std::uint32_t>(low));
      }
      put_utf8(buffer_, cp);
    }
    return Ref();
  }

  // Four hexadecimal digits at p_, passed over; -1 if they are not.
  int hex4() {
    const int v = vorn_base::json_hex4(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (v >= 0) p_ += 4;
    return v;
  }

  // The str of UTF-8 bytes; bytes that are not UTF-8 give up, as the text
  // would fail to become a str before json.loads could read it.
  static Ref decoded(std::string_view bytes) {
    Ref s(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
    if (!s) PyErr_Clear();
    return s;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?: an int when it has
  // neither fraction nor exponent, else the float that float() makes of
  // the same digits, which is what json.loads does.
  Ref number() {
    const char* begin = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return Ref();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return Ref();
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Ref();
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return Ref();
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (is_float) return floating(begin);
    if (*begin == '-') {
      std::int64_t n = 0;
      const auto r = std::from_chars(begin, p_, n);
      if (r.ec != std::errc() || r.ptr != p_) return Ref();
      return Ref(PyLong_FromLongLong(n));
    }
    std::uint64_t n = 0;
    const auto r = std::from_chars(begin, p_, n);
    if (r.ec != std::errc() || r.ptr != p_) return Ref();
    return Ref(PyLong_FromUnsignedLongLong(n));
  }

  // float() of the digits from `begin` to p_, as json.loads makes it.
  Ref floating(const char* begin) {
    Ref digits(PyUnicode_FromStringAndSize(begin, p_ - begin));
    if (!digits) return digits;
    return Ref(PyFloat_FromString(digits.get()));
  }

  // One str per distinct text without escapes, for as many texts as it has
  // room for: keys, as the memo of json.loads shares them, and short values,
  // which are equal and immutable whichever object holds them. The key memo
  // also keeps, for each key, what came after it last time (see object()).
  class Memo {
   public:
    Memo() = default;
    ~Memo() {
      for (auto& slot : slots_) Py_XDECREF(slot.str);
    }
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

    // The str of `text`, which lies in a document that ends at `end`; `at`
    // is set to its slot, or kNoSlot when there was no room to keep it.
    Ref get(std::string_view text, const char* end, std::uint32_t& at) {
      at = kNoSlot;
      const std::size_t n = text.size();
      const std::uint64_t head = head_of(text.data(), n, end);
      const std::uint64_t tail = n > 8 ? load8(text.data() + n - 8) : 0;
      // The slot is taken from the high bits of a last product, which
      // every byte reaches: texts that differ in one late byte ("job-12",
      // "job-13") must not crowd into a few slots.
      const std::uint64_t h = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ n;
      std::size_t i = static_cast<std::size_t>(((h ^ (h >> 32)) * 0x9E3779B97F4A7C15u) >> (64 - kMemoBits));
      for (;;) {
        Slot& slot = slots_[i];
        if (!slot.str) {
          Ref s = decoded(text);
          if (s && used_ < kMaxRemembered) {
            slot.text = text.data();
            slot.size = n;
            slot.head = head;
            slot.tail = tail;
            slot.str = s.get();
            Py_INCREF(s.get());
            ++used_;
            at = static_cast<std::uint32_t>(i);
          }
          return s;
        }
        if (slot.size == n && slot.head == head && slot.tail == tail &&
            (n <= 16 || std::memcmp(slot.text + 8, text.data() + 8, n - 16) == 0)) {
          at = static_cast<std::uint32_t>(i);
          Py_INCREF(slot.str);
          return Ref(slot.str);
        }
        i = (i + 1) & (kMemoSlots - 1);
      }
    }

    // Whether the string that begins at `p` (after its opening quote) is
    // the text of slot `at`: the same bytes, then the closing quote. A kept
    // text holds no quotation mark, reverse solidus or control character,
    // so nothing else can end or escape a string with those bytes.
    bool stands_at(std::uint32_t at, const char* p, const char* end) const {
      const Slot& slot = slots_[at];
      const std::size_t n = slot.size;
      if (static_cast<std::size_t>(end - p) <= n || p[n] != '"') return false;
      if (head_of(p, n, end) != slot.head) return false;
      if (n <= 8) return true;
      return load8(p + n - 8) == slot.tail && (n <= 16 || std::memcmp(slot.text + 8, p + 8, n - 16) == 0);
    }

    // The str of slot `at`, whose string stands at `p`; `p` is moved past
    // its closing quote.
    Ref take(std::uint32_t at, const char*& p) {
      const Slot& slot = slots_[at];
      p += slot.size + 1;
      Py_INCREF(slot.str);
      return Ref(slot.str);
    }

    // What came after the key of slot `at` last time: the next key of its
    // object, the first key of an object under it, and its short string
    // value. For kNoSlot they are all one dummy, which stays kNoSlot.
    std::uint32_t& next(std::uint32_t at) { return at == kNoSlot ? dummy_ : slots_[at].next; }
    std::uint32_t& first(std::uint32_t at) { return at == kNoSlot ? dummy_ : slots_[at].first; }
    std::uint32_t& value(std::uint32_t at) { return at == kNoSlot ? dummy_ : slots_[at].value; }
    const std::uint32_t& dummy() const { return dummy_; }

   private:
    struct Slot {
      const char* text = nullptr;
      std::size_t size = 0;
      std::uint64_t head = 0;
      std::uint64_t tail = 0;
      PyObject* str = nullptr;
      std::uint32_t next = kNoSlot;
      std::uint32_t first = kNoSlot;
      std::uint32_t value = kNoSlot;
    };

    static std::uint64_t load8(const char* p) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    // A text is told by its length and its first and last eight bytes, and
    // by the bytes between those when it is longer than sixteen; the head
    // holds the first eight, or fewer padded with zeros.
    static std::uint64_t head_of(const char* p, std::size_t n, const char* end) {
      std::uint64_t head = 0;
      if (end - p >= 8) {
        // The document goes on after the text: eight bytes are there to read.
        head = load8(p);
        if (n < 8) head &= (std::uint64_t(1) << (8 * n)) - 1;
      } else {
        std::memcpy(&head, p, n < 8 ? n : 8);
      }
      return head;
    }

    Slot slots_[kMemoSlots];
    std::size_t used_ = 0;
    std::uint32_t dummy_ = kNoSlot;
  };

  const char* p_;
  const char* end_;
  std::vector<PyObject*> items_;
  std::string buffer_;
  Memo keys_;
  Memo values_;
};

}  // namespace

PyObject* read_reply_objects(std::string_view text) {
  PyObject* out = nullptr;
  try {
    Reader reader(text);
    out = reader.document().release();
  } catch (...) {
    out = nullptr;
  }
  if (!out) PyErr_Clear();
  return out;
}

PyObject* reply_objects(PyObject* json, std::string_view text) {
  if (PyObject* read = read_reply_objects(text)) return read;
  return PyObject_CallMethod(json, "loads", "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace vorn_native
