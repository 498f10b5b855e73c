// Strict decoding of the daemon records. The generated parser alone would
// treat a known field sent with the wrong wire type as an unknown field and
// drop it; the protocol calls that a decode error, so every payload is first
// walked against the field tables below and only then handed to the parser.
// The tables come from the same .proto as the parser, so the two cannot
// disagree on a field.

#include "vorn_service/wire.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "vorn_base/utf8.hpp"

namespace vorn_service::wire {
namespace {

// Text and Message share one wire type and differ only in what check does with the body. There is
// no 32-bit fixed shape, so a known field that arrives with wire type 5 is always refused.
enum class Shape : std::uint8_t { Varint, Fixed64, Text, Message };

struct Schema;

struct FieldSpec {
  std::uint32_t tag;
  Shape shape;
  const char* name;
  const Schema* nested;  // for Shape::Message
};

struct Schema {
  const char* record;
  std::span<const FieldSpec> fields;

  // A null result means the number is unknown to this record. check then skips the value instead
  // of failing, so a peer may send fields this table lacks.
  const FieldSpec* find(std::uint32_t tag) const {
    for (const auto& f : fields)
      if (f.tag == tag) return &f;
    return nullptr;
  }
};

// The tables of every record a request or a reply carries, one per record
// with its fields' numbers, names and wire shapes, written at build time from
// daemon.proto's descriptors (cmake/wire_tables.py): kRequestSchema,
// kReplyWireSchema and the records they nest.
#include "wire_tables.inc"

// Unknown groups are skipped like the parser does, to this depth.
constexpr int kMaxGroupDepth = 100;
// A varint never takes more than ten bytes.
constexpr std::size_t kMaxVarintBytes = 10;

// The low three bits of a key hold one of these numbers and the bits above them the field number.
constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLength = 2;
constexpr std::uint32_t kWireStartGroup = 3;
constexpr std::uint32_t kWireEndGroup = 4;
constexpr std::uint32_t kWireFixed32 = 5;

std::uint32_t wire_type_of(Shape shape) {
  switch (shape) {
    case Shape::Varint: return kWireVarint;
    case Shape::Fixed64: return kWireFixed64;
    case Shape::Text:
    case Shape::Message: return kWireLength;
  }
  // Reached only by a value outside the enum, since the switch covers each shape.
  return kWireLength;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_ok(const std::uint8_t* p, std::size_t n) {
  return vorn_base::is_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

// A cursor over bytes it does not own, so the buffer must outlive it. p_ never passes end_. A
// failed read may already have moved the cursor, so callers give up at the first failure instead
// of trying again.
class Scanner {
 public:
  Scanner(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}

  bool at_end() const { return p_ == end_; }

  // Seven bits per byte, lowest group first, with the top bit set on each byte but the last. AC 02
  // gives 0x2C, then 2 << 7 is added: 44 + 256 = 300. Fails if the input ends before a byte with a
  // clear top bit.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
      if (p_ == end_) return false;
      std::uint8_t b = *p_++;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    // Ten bytes were read and the last still announced another one.
    return false;
  }

  bool skip(std::size_t n) {
    // Compares with what is left instead of forming p_ + n, which for a huge n would lie outside
    // the buffer before it could be tested.
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  // On success out points into the input without a copy. It is set before the length is tested, so
  // it means nothing when the result is false.
  bool take(std::size_t n, const std::uint8_t*& out) {
    out = p_;
    return skip(n);
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// An error with an empty field name, for damage that cannot be pinned to a known field.
// DecodeError::text words it differently for that reason.
std::expected<void, DecodeError> structural(const Schema& schema) {
  return std::unexpected(DecodeError{schema.record, ""});
}

// Reads one key. Fails on a key of 0, one wider than 32 bits, field number 0
// or wire types 6 and 7.
bool read_key(Scanner& s, std::uint32_t& tag, std::uint32_t& wire_type) {
  std::uint64_t key = 0;
  if (!s.varint(key)) return false;
  // The upper bound makes both casts below lossless. A key of 0x12 is 18: 18 & 7 gives wire type 2
  // and 18 >> 3 gives field 2.
  if (key == 0 || key > 0xFFFFFFFFULL) return false;
  wire_type = static_cast<std::uint32_t>(key & 7);
  tag = static_cast<std::uint32_t>(key >> 3);
  return tag != 0 && wire_type <= kWireFixed32;
}

// Skips the value of an unknown field (a group up to its matching end).
bool skip_value(Scanner& s, std::uint32_t tag, std::uint32_t wire_type, int depth) {
  std::uint64_t v = 0;
  switch (wire_type) {
    case kWireVarint: return s.varint(v);
    case kWireFixed64: return s.skip(8);
    case kWireFixed32: return s.skip(4);
    case kWireLength:
      if (!s.varint(v)) return false;
      return s.skip(static_cast<std::size_t>(v));
    case kWireStartGroup: {
      // check starts at depth 0, so 100 groups may be open inside each other and the 101st fails.
      // This bounds the recursion, which the sender's bytes would otherwise control.
      if (depth >= kMaxGroupDepth) return false;
      for (;;) {
        std::uint32_t t = 0, w = 0;
        // Input that ends inside an open group fails here, because no further key can be read.
        if (!read_key(s, t, w)) return false;
        // Inner groups consume their own end keys in the recursive call, so an end seen here
        // belongs to this group and must carry its field number.
        if (w == kWireEndGroup) return t == tag;
        if (!skip_value(s, t, w, depth + 1)) return false;
      }
    }
    default: return false;  // a stray end of group
  }
}

// Walks one record and recurses into nested ones. Each nested body gets its own Scanner over just
// its declared length, so it cannot read into its parent's later fields. An empty record passes,
// repeated fields just go round the loop again, and absent fields are not reported.
std::expected<void, DecodeError> check(const Schema& schema, const std::uint8_t* p, std::size_t n) {
  Scanner s(p, n);
  while (!s.at_end()) {
    std::uint32_t tag = 0, wire_type = 0;
    // Without a readable key there is no field to name, so the whole record is blamed.
    if (!read_key(s, tag, wire_type)) return structural(schema);
    const FieldSpec* field = schema.find(tag);
    if (field == nullptr) {
      if (!skip_value(s, tag, wire_type, 0)) return structural(schema);
      continue;
    }
    // Used only once field is known to be non-null.
    auto field_error = [&] { return std::unexpected(DecodeError{schema.record, field->name}); };
    if (wire_type != wire_type_of(field->shape)) return field_error();
    std::uint64_t v = 0;
    switch (field->shape) {
      case Shape::Varint:
        if (!s.varint(v)) return field_error();
        break;
      case Shape::Fixed64:
        if (!s.skip(8)) return field_error();
        break;
      case Shape::Text:
      case Shape::Message: {
        const std::uint8_t* body = nullptr;
        // v is compared with n while still 64 bits wide, so the cast cannot cut a huge length down
        // to a small one. That alone is not enough, because part of the record is already
        // consumed: with n = 10 and 4 bytes read, a length of 8 passes the first test and take
        // refuses it.
        if (!s.varint(v) || v > n || !s.take(static_cast<std::size_t>(v), body)) return field_error();
        if (field->shape == Shape::Text) {
          if (!utf8_ok(body, static_cast<std::size_t>(v))) return field_error();
        } else if (auto nested = check(*field->nested, body, static_cast<std::size_t>(v)); !nested) {
          // Passed up unchanged, so the error names the innermost record and field, not the path
          // that led there.
          return nested;
        }
        break;
      }
    }
  }
  return {};
}

template <class Message>
std::expected<Message, DecodeError> decode(const Schema& schema, std::span<const std::uint8_t> bytes) {
  // The walk has to come first: once parsed, a field with the wrong wire type can no longer be
  // told from an unknown one.
  if (auto ok = check(schema, bytes.data(), bytes.size()); !ok) return std::unexpected(ok.error());
  Message message;
  // ParseFromArray takes its length as an int, so the size is tested before the cast and a larger
  // input never reaches the parser. A parser failure after a passed walk names only the record.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(DecodeError{schema.record, ""});
  return message;
}

// A view of the same memory, so the text must stay alive while the result is used.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An unset string and one sent empty both read as empty, so both become an absent value in the
// reply.
std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Presence travels in its own flag, so a next cursor of 0 still counts as a further page, and a
// cursor sent without the flag is ignored.
std::optional<std::uint64_t> next_page(const ReplyWire& wire) {
  if (!wire.diagnostic_has_next()) return std::nullopt;
  return wire.diagnostic_next();
}

// A template because the setup and the volume previews both pass their lists through it. Any
// element type with these five accessors fits.
template <class Wire>
std::vector<GcCandidate> candidates(const google::protobuf::RepeatedPtrField<Wire>& list) {
  std::vector<GcCandidate> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& c : list) out.push_back({c.id(), c.name(), c.generation(), c.reason(), c.token()});
  return out;
}

}  // namespace

std::string DecodeError::text() const {
  // The empty field name set by structural and decode selects this form. A bad field reads as
  // "record.field: invalid value".
  if (field.empty()) return fmt::format("{}: malformed encoding", record);
  return fmt::format("{}.{}: invalid value", record, field);
}

// Neither encoder consults the field tables; only decoding does.
std::string encode_request(const Request& request) { return request.SerializeAsString(); }
std::string encode_reply(const ReplyWire& reply) { return reply.SerializeAsString(); }

std::expected<Request, DecodeError> decode_request(std::span<const std::uint8_t> bytes) {
  return decode<Request>(kRequestSchema, bytes);
}
std::expected<ReplyWire, DecodeError> decode_reply(std::span<const std::uint8_t> bytes) {
  return decode<ReplyWire>(kReplyWireSchema, bytes);
}
std::expected<Request, DecodeError> decode_request(std::string_view bytes) {
  return decode_request(as_bytes(bytes));
}
std::expected<ReplyWire, DecodeError> decode_reply(std::string_view bytes) {
  return decode_reply(as_bytes(bytes));
}

// The same test that text fields pass in check, so the parts of a candidate token are held to the
// same UTF-8 rules.
bool valid_utf8(std::string_view text) {
  return utf8_ok(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// An unset field reads as 0 and lands in the default case, so a missing policy is never taken for
// Refresh.
std::optional<SetupPolicy> decode_setup_policy(std::uint32_t wire_value) {
  switch (wire_value) {
    case 1: return SetupPolicy::Refresh;
    case 2: return SetupPolicy::Offline;
    default: return std::nullopt;
  }
}

// Whatever is not Refresh is sent as 2, so a new policy needs a change here as well as in
// decode_setup_policy.
std::uint32_t encode_setup_policy(SetupPolicy policy) { return policy == SetupPolicy::Refresh ? 1 : 2; }

ReplyWire reply_with_code(std::uint32_t reply_code) {
  ReplyWire reply;
  reply.set_code(reply_code);
  return reply;
}

// The code alone decides which fields are read; others that happen to be set are ignored, and
// unset ones arrive as defaults. Many replies are filled by position, so the arguments must follow
// the order of the struct's members: two swapped counters of one type would still compile.
std::optional<Reply> reply_from_wire(const ReplyWire& w) {
  switch (w.code()) {
    case code::kVersion: return VersionReply{w.daemon_version()};
    case code::kStatus:
      return StatusReply{w.registry_id(), w.schema_version(), w.resources(), w.leases(),
                         w.sessions(), w.reconciliation_required()};
    case code::kShutdown: return ShutdownReply{};
    case code::kJobAccepted: return JobAcceptedReply{w.job_id()};
    case code::kJobStatus: return JobStatusReply{w.job_id(), w.job_state(), non_empty(w.job_error())};
    case code::kJobCancelled: return JobCancelledReply{};
    case code::kJobLogPage: {
      JobLogPageReply page;
      for (const auto& l : w.logs()) page.lines.push_back({l.cursor(), l.line()});
      page.retained_from = w.retained_from();
      // Log pages carry this cursor in a field of their own and copy it as it is, unlike the other
      // pages, where next_page may report that nothing follows.
      page.next_cursor = w.next_log_cursor();
      page.gap = w.log_gap();
      return page;
    }
    case code::kResourcePage: {
      ResourcePageReply page;
      for (const auto& r : w.resources_diagnostic())
        page.resources.push_back({r.id(), r.kind(), r.name(), r.stack(), r.generation(), r.state(),
                                  r.retention(), r.created_at(), r.last_used()});
      page.next = next_page(w);
      return page;
    }
    case code::kSetupEnsureEventPage: {
      SetupEnsureEventPageReply page;
      for (const auto& e : w.setup_ensure_events())
        page.events.push_back({e.cursor(), e.at(), e.kind(), e.detail()});
      page.next = next_page(w);
      return page;
    }
    case code::kDoctor:
      return DoctorReply{w.doctor_daemon(), w.doctor_registry(), w.doctor_engine(),
                         non_empty(w.doctor_client_version()), non_empty(w.doctor_server_version())};
    case code::kSetupGcPreview:
      return SetupGcPreviewReply{candidates(w.setup_gc_candidates()), next_page(w),
                                 w.gc_protected_not_retired(), w.gc_protected_ambiguous_use(),
                                 w.gc_protected_lease(), w.gc_protected_session(),
                                 w.gc_excluded_unmanaged()};
    case code::kSetupGcApply: return SetupGcApplyReply{w.gc_removed(), w.gc_reconciled_missing()};
    case code::kSetupDone: return SetupDoneReply{w.setup_done_uses(), w.setup_done_resources()};
    case code::kSetupAdopt: return SetupAdoptReply{w.setup_adopted()};
    case code::kSetupRetiredStop:
      return SetupRetiredStopReply{w.setup_retired_stopped(), w.setup_retired_already_stopped()};
    case code::kSetupReconcilePreview: {
      SetupReconcilePreviewReply page;
      for (const auto& r : w.setup_reconcile_records())
        page.records.push_back({r.id(), r.name(), r.generation(), r.drift(), r.repair_token()});
      page.next = next_page(w);
      return page;
    }
    case code::kSetupReconcileRepair:
      return SetupReconcileRepairReply{w.setup_reconcile_repaired(),
                                       w.setup_reconcile_already_repaired()};
    case code::kManifestVolumePreview:
      return ManifestVolumePreviewReply{
          candidates(w.manifest_volume_gc_candidates()), next_page(w),
          w.volume_gc_protected_not_retired(), w.volume_gc_protected_policy(),
          w.volume_gc_protected_ambiguous_use(), w.volume_gc_protected_lease(),
          w.volume_gc_protected_session(), w.volume_gc_protected_intent(),
          w.volume_gc_excluded_unmanaged()};
    case code::kManifestVolumeApply:
      return ManifestVolumeApplyReply{w.volume_gc_removed(), w.volume_gc_reconciled_missing()};
    case code::kUnmanagedApply: {
      UnmanagedApplyReply r;
      r.planned = w.unmanaged_planned();
      r.removed = w.unmanaged_removed();
      r.removed_bytes = w.unmanaged_removed_bytes();
      r.failed = w.unmanaged_failed();
      r.failures.assign(w.unmanaged_failures().begin(), w.unmanaged_failures().end());
      r.refused = non_empty(w.unmanaged_refused());
      return r;
    }
    case code::kJobsView: return JobsViewReply{w.jobs_json()};
    case code::kCiReply: return CiReply{w.ci_reply()};
    // Takes its text from the same field as kCiReply, so only the code separates a result from an
    // error.
    case code::kCiError: return CiErrorReply{w.ci_reply()};
    // A code without a case gives no reply, which the caller has to handle apart from a decode
    // error.
    default: return std::nullopt;
  }
}

}  // namespace vorn_service::wire
