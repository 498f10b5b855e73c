/*
 * Converts broker frames to and from bytes: one version byte, a little-endian 32-bit body length,
 * then a protocol-buffer body. Encoding computes the exact body length first, allocates once and
 * writes fields into that buffer. Decoding checks the header, waits until the whole body is
 * buffered, then reads key and value pairs until the body ends. Failures come back as error
 * values; only a mismatch between computed and written length aborts.
 */
#include "velquist/frame_v1.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "vorn_base/utf8.hpp"

namespace velquist_protocol::broker::v1 {

// Echoes the request's id, protocol, encoding and trace fields so the reply can be matched to it.
// The envelope version is set to 1 whatever the request carried, and the zero deadline is left out
// when encoded.
Frame response_to(const Frame& request, std::string payload) {
  Frame response;
  response.set_envelope_version(1);
  response.set_kind(FRAME_KIND_RESPONSE);
  response.set_payload_protocol(request.payload_protocol());
  response.set_payload(std::move(payload));
  response.set_request_id(request.request_id());
  response.set_payload_encoding(request.payload_encoding());
  response.set_deadline_unix_ms(0);
  response.set_traceparent(request.traceparent());
  response.set_tracestate(request.tracestate());
  return response;
}

}  // namespace velquist_protocol::broker::v1

namespace velquist::frame_v1 {

namespace {

// Wire types of the protocol-buffer encoding.
constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLengthDelimited = 2;
constexpr std::uint32_t kWireStartGroup = 3;
constexpr std::uint32_t kWireEndGroup = 4;
constexpr std::uint32_t kWireFixed32 = 5;

// A varint carries 7 bits per byte; ten bytes hold any 64-bit value, five
// any 32-bit one. Keys and lengths are 32-bit varints.
constexpr std::size_t kMaxVarintLen = 10;
// Five bytes carry 35 bits, so `read_key` and `length_delimited` still have to check the range of
// the value they get.
constexpr std::size_t kMaxVarint32Len = 5;
// Largest length a length-delimited field may announce.
constexpr std::uint64_t kMaxDelimitedLen = 0x7FFFFFFF;

// Field numbers of `Frame`.
enum FieldNumber : std::uint32_t {
  kEnvelopeVersion = 1,
  kKind = 2,
  kPayloadProtocol = 3,
  kPayload = 4,
  kRequestId = 5,
  kPayloadEncoding = 6,
  kDeadlineUnixMs = 7,
  kTraceparent = 8,
  kTracestate = 9,
};

// The key fits one byte only for field numbers up to 15, and the length helpers count it as one.
// `kTracestate` as length-delimited gives 9 << 3 | 2 = 0x4A.
constexpr std::uint8_t key_byte(FieldNumber field, std::uint32_t wire_type) {
  return static_cast<std::uint8_t>((field << 3) | wire_type);
}

// Zero still takes one byte; 127 takes one, 128 takes two.
std::size_t varint_len(std::uint64_t value) {
  std::size_t len = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++len;
  }
  return len;
}

// An enumeration is an int32 on the wire; a negative value is written as the
// varint of its sign-extended 64-bit form (ten bytes).
std::uint64_t enum_wire_value(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// Writes into a buffer sized beforehand; running past its end is a broken
// invariant of encode_framed, not an input fault.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void byte(std::uint8_t b) {
    if (pos_ >= out_.size()) std::abort();
    out_[pos_++] = b;
  }
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      // Low groups go first, with the high bit marking that more follow: 300 is written as 0xAC
      // 0x02.
      byte(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    byte(static_cast<std::uint8_t>(value));
  }
  void bytes(std::string_view data) {
    // `pos_` never exceeds the buffer size, so the subtraction cannot wrap.
    if (data.size() > out_.size() - pos_) std::abort();
    // An empty view may hold a null pointer, which `memcpy` must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(out_.data() + pos_, data.data(), data.size());
    pos_ += data.size();
  }
  void varint_field(FieldNumber field, std::uint64_t value) {
    // Zero is the default and is left out; the decoder restores it by leaving the field unset.
    // `varint_field_len` must skip the same values, or the final length check in `encode_framed`
    // aborts.
    if (value == 0) return;
    byte(key_byte(field, kWireVarint));
    varint(value);
  }
  void bytes_field(FieldNumber field, std::string_view data) {
    if (data.empty()) return;
    byte(key_byte(field, kWireLengthDelimited));
    varint(data.size());
    bytes(data);
  }
  std::size_t position() const { return pos_; }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t pos_ = 0;
};

std::size_t varint_field_len(std::uint64_t value) { return value == 0 ? 0 : 1 + varint_len(value); }

// Counts key, length prefix and data: 200 bytes of payload take 1 + 2 + 200 = 203. It must agree
// with `bytes_field`, including writing nothing for empty data.
std::size_t bytes_field_len(std::size_t len) { return len == 0 ? 0 : 1 + varint_len(len) + len; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> text) {
  return vorn_base::is_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// Cursor over a body it does not own. `pos_` stays within the data because each read is checked
// before it advances, and the spans handed out point into the caller's buffer, so they are valid
// only as long as it is.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool at_end() const { return pos_ == data_.size(); }

  // Accepts padded encodings as long as they end within `max_len` bytes: 0x80 0x00 reads as 0.
  std::expected<std::uint64_t, Decode> varint(std::size_t max_len = kMaxVarintLen) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < max_len; ++i) {
      if (pos_ >= data_.size()) return std::unexpected(Decode{"truncated varint"});
      const std::uint8_t b = data_[pos_++];
      // Bits beyond the 64th (only possible in the tenth byte) are dropped.
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return std::unexpected(Decode{max_len == kMaxVarintLen ? "varint longer than ten bytes"
                                                           : "32-bit varint longer than five bytes"});
  }

  std::expected<std::span<const std::uint8_t>, Decode> length_delimited() {
    auto len = varint(kMaxVarint32Len);
    if (!len) return std::unexpected(len.error());
    if (*len > kMaxDelimitedLen) return std::unexpected(Decode{"length-delimited field length exceeds 31 bits"});
    // Compares with what remains instead of adding the length to `pos_`, so a large announced
    // length cannot overflow the sum.
    if (*len > data_.size() - pos_)
      return std::unexpected(Decode{"length-delimited field runs past the end of the body"});
    auto out = data_.subspan(pos_, static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return out;
  }

  std::expected<void, Decode> skip(std::size_t count) {
    if (count > data_.size() - pos_) return std::unexpected(Decode{"fixed-width field runs past the end of the body"});
    pos_ += count;
    return {};
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

struct Key {
  std::uint32_t field = 0;
  std::uint32_t wire_type = 0;
};

// Splits a key into field number and wire type: 0x22 is field 4 with wire type 2. Field 0 and wire
// types 6 and 7 are rejected here, before the caller decides whether the field is known.
std::expected<Key, Decode> read_key(Reader& reader) {
  auto raw = reader.varint(kMaxVarint32Len);
  if (!raw) return std::unexpected(raw.error());
  if (*raw > 0xFFFFFFFFull) return std::unexpected(Decode{"field key exceeds 32 bits"});
  Key key{static_cast<std::uint32_t>(*raw >> 3), static_cast<std::uint32_t>(*raw & 7)};
  if (key.field == 0) return std::unexpected(Decode{"field number 0"});
  if (key.wire_type == 6 || key.wire_type == 7)
    return std::unexpected(Decode{fmt::format("invalid wire type {} for field {}", key.wire_type, key.field)});
  return key;
}

// Skips the value of an unknown field whose key has just been read; a group
// is skipped up to its matching end tag, at most kMaxGroupDepth deep.
std::expected<void, Decode> skip_unknown(Reader& reader, Key key) {
  // Field numbers of the groups still open, innermost last. Keeping them here instead of recursing
  // means nested input does not deepen the call stack.
  std::vector<std::uint32_t> open_groups;
  for (;;) {
    switch (key.wire_type) {
      case kWireVarint: {
        auto v = reader.varint();
        if (!v) return std::unexpected(v.error());
        break;
      }
      case kWireFixed64: {
        auto r = reader.skip(8);
        if (!r) return r;
        break;
      }
      case kWireLengthDelimited: {
        auto v = reader.length_delimited();
        if (!v) return std::unexpected(v.error());
        break;
      }
      case kWireStartGroup:
        // Tested before the push, so exactly `kMaxGroupDepth` open groups are still accepted.
        if (open_groups.size() >= kMaxGroupDepth)
          return std::unexpected(Decode{fmt::format("group nesting exceeds {} levels", kMaxGroupDepth)});
        open_groups.push_back(key.field);
        break;
      case kWireEndGroup:
        // Groups must close innermost first. An end tag as the very first key finds no open group
        // and is rejected too.
        if (open_groups.empty() || open_groups.back() != key.field)
          return std::unexpected(Decode{fmt::format("unexpected end-group tag for field {}", key.field)});
        open_groups.pop_back();
        break;
      case kWireFixed32: {
        auto r = reader.skip(4);
        if (!r) return r;
        break;
      }
      default:
        return std::unexpected(Decode{fmt::format("invalid wire type {}", key.wire_type)});
    }
    // A plain value is finished after one pass. Inside a group the loop goes on with the next key:
    // start 20, varint field 1, end 20 takes three passes.
    if (open_groups.empty()) return {};
    if (reader.at_end()) return std::unexpected(Decode{"group runs past the end of the body"});
    auto next = read_key(reader);
    if (!next) return std::unexpected(next.error());
    key = *next;
  }
}

Decode wrong_wire_type(Key key) {
  return Decode{fmt::format("wrong wire type {} for field {}", key.wire_type, key.field)};
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The caller must pass at least four bytes. The bytes 05 01 00 00 give 0x105, or 261.
std::uint32_t read_le32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

// Must cover the same fields as `encode_framed`; a field added to only one of them leads to an
// abort there.
std::size_t encoded_body_len(const Frame& frame) {
  return varint_field_len(frame.envelope_version()) + varint_field_len(enum_wire_value(frame.kind())) +
         varint_field_len(frame.payload_protocol()) + bytes_field_len(frame.payload().size()) +
         varint_field_len(frame.request_id()) + varint_field_len(enum_wire_value(frame.payload_encoding())) +
         varint_field_len(frame.deadline_unix_ms()) + bytes_field_len(frame.traceparent().size()) +
         bytes_field_len(frame.tracestate().size());
}

std::expected<std::vector<std::uint8_t>, FrameError> encode_framed(const Frame& frame) {
  const std::size_t body_len = encoded_body_len(frame);
  // Checked before allocating, so an oversized frame costs no buffer.
  if (body_len > kMaxFrameBodyLen) return std::unexpected(TooLarge{body_len, kMaxFrameBodyLen});

  std::vector<std::uint8_t> out(kFrameHeaderLen + body_len);
  Writer w(out);
  w.byte(kFrameVersion);
  const auto len32 = static_cast<std::uint32_t>(body_len);
  // Least significant byte first, the order `read_le32` expects.
  for (int shift = 0; shift < 32; shift += 8) w.byte(static_cast<std::uint8_t>(len32 >> shift));
  w.varint_field(kEnvelopeVersion, frame.envelope_version());
  w.varint_field(kKind, enum_wire_value(frame.kind()));
  w.varint_field(kPayloadProtocol, frame.payload_protocol());
  w.bytes_field(kPayload, frame.payload());
  w.varint_field(kRequestId, frame.request_id());
  w.varint_field(kPayloadEncoding, enum_wire_value(frame.payload_encoding()));
  w.varint_field(kDeadlineUnixMs, frame.deadline_unix_ms());
  w.bytes_field(kTraceparent, frame.traceparent());
  w.bytes_field(kTracestate, frame.tracestate());
  // Catches a computed length larger than what was written, which would leave stray zero bytes at
  // the end of the body. The opposite case already aborts inside the writer.
  if (w.position() != out.size()) std::abort();
  return out;
}

// Fields may come in any order; a repeated one overwrites the earlier value and an absent one
// keeps its default, so an empty body decodes to a default frame.
std::expected<Frame, Decode> decode_body(std::span<const std::uint8_t> body) {
  using velquist_protocol::broker::v1::FrameKind;
  using velquist_protocol::broker::v1::PayloadEncoding;

  Frame frame;
  Reader reader(body);
  while (!reader.at_end()) {
    auto key = read_key(reader);
    if (!key) return std::unexpected(key.error());

    // Relies on the field numbers being contiguous from 1 to 9. Others are skipped, which lets a
    // peer send fields added later.
    const bool known = key->field >= kEnvelopeVersion && key->field <= kTracestate;
    if (!known) {
      auto skipped = skip_unknown(reader, *key);
      if (!skipped) return std::unexpected(skipped.error());
      continue;
    }

    const bool text_field = key->field == kPayload || key->field == kTraceparent || key->field == kTracestate;
    const std::uint32_t expected_wire = text_field ? kWireLengthDelimited : kWireVarint;
    // A known field with the wrong wire type fails the whole body; it is not skipped like an
    // unknown one.
    if (key->wire_type != expected_wire) return std::unexpected(wrong_wire_type(*key));

    if (text_field) {
      auto value = reader.length_delimited();
      if (!value) return std::unexpected(value.error());
      if (key->field == kPayload) {
        // The payload may be arbitrary bytes, so unlike the two trace fields it is not checked for
        // UTF-8.
        frame.mutable_payload()->assign(as_chars(*value));
        continue;
      }
      if (!valid_utf8(*value))
        return std::unexpected(Decode{fmt::format("field {} is not valid UTF-8", key->field)});
      if (key->field == kTraceparent)
        frame.mutable_traceparent()->assign(as_chars(*value));
      else
        frame.mutable_tracestate()->assign(as_chars(*value));
      continue;
    }

    auto value = reader.varint();
    if (!value) return std::unexpected(value.error());
    // Narrower fields keep the low bits of the varint, as protocol buffers do.
    const auto low32 = static_cast<std::uint32_t>(*value);
    switch (key->field) {
      case kEnvelopeVersion: frame.set_envelope_version(low32); break;
      // Going through int32 undoes the sign extension made when encoding: -1 arrives as ten bytes,
      // its low 32 bits are 0xFFFFFFFF, and the cast gives -1 again. Numbers without a named
      // enumerator are kept, not rejected.
      case kKind: frame.set_kind(static_cast<FrameKind>(static_cast<std::int32_t>(low32))); break;
      case kPayloadProtocol: frame.set_payload_protocol(low32); break;
      case kRequestId: frame.set_request_id(*value); break;
      case kPayloadEncoding:
        frame.set_payload_encoding(static_cast<PayloadEncoding>(static_cast<std::int32_t>(low32)));
        break;
      case kDeadlineUnixMs: frame.set_deadline_unix_ms(*value); break;
      default: break;
    }
  }
  return frame;
}

// An empty optional means the buffer holds only part of a frame and the caller should retry with
// more bytes; an error means more bytes will not help. On success the result also carries the
// number of bytes used, and anything after them is left untouched for the next call.
std::expected<std::optional<DecodedFrame>, FrameError> try_decode_framed(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return std::nullopt;
  // The version is judged from the first byte alone, so an unsupported stream fails without
  // waiting for a full header.
  if (buffer[0] != kFrameVersion) return std::unexpected(UnsupportedVersion{buffer[0], kFrameVersion});
  if (buffer.size() < kFrameHeaderLen) return std::nullopt;
  const std::size_t body_len = read_le32(buffer.subspan(1, 4));
  // Rejects an oversized length as soon as the header is complete, before the caller buffers a
  // body that would be refused anyway.
  if (body_len > kMaxFrameBodyLen) return std::unexpected(TooLarge{body_len, kMaxFrameBodyLen});
  // The header check above keeps this subtraction from wrapping.
  if (buffer.size() - kFrameHeaderLen < body_len) return std::nullopt;

  auto frame = decode_body(buffer.subspan(kFrameHeaderLen, body_len));
  if (!frame) return std::unexpected(std::move(frame.error()));
  return DecodedFrame{std::move(*frame), kFrameHeaderLen + body_len};
}

std::expected<std::optional<DecodedFrame>, FrameError> try_decode_framed(std::string_view buffer) {
  return try_decode_framed(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
}

}  // namespace velquist::frame_v1
