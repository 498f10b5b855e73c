// Strict decoding of the daemon records. The generated parser alone would
// treat a known field sent with the wrong wire type as an unknown field and
// drop it; the protocol calls that a decode error, so every payload is first
// walked against the field tables below and only then handed to the parser.

#include "vorn_service/wire.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "vorn_base/utf8.hpp"

namespace vorn_service::wire {
namespace {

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

  const FieldSpec* find(std::uint32_t tag) const {
    for (const auto& f : fields)
      if (f.tag == tag) return &f;
    return nullptr;
  }
};

constexpr std::array kRequestFields{
    FieldSpec{1, Shape::Varint, "protocol_version", nullptr},
    FieldSpec{2, Shape::Varint, "operation", nullptr},
    FieldSpec{3, Shape::Text, "workspace", nullptr},
    FieldSpec{4, Shape::Text, "stack", nullptr},
    FieldSpec{5, Shape::Text, "digest", nullptr},
    FieldSpec{6, Shape::Varint, "job_id", nullptr},
    FieldSpec{7, Shape::Varint, "log_after", nullptr},
    FieldSpec{8, Shape::Varint, "log_limit", nullptr},
    FieldSpec{9, Shape::Text, "setup_config", nullptr},
    FieldSpec{10, Shape::Varint, "setup_policy", nullptr},
    FieldSpec{11, Shape::Varint, "setup_deadline_ms", nullptr},
    FieldSpec{12, Shape::Varint, "setup_output_limit", nullptr},
    FieldSpec{13, Shape::Text, "setup_task_name", nullptr},
    FieldSpec{14, Shape::Varint, "diagnostic_after", nullptr},
    FieldSpec{15, Shape::Varint, "diagnostic_limit", nullptr},
    FieldSpec{16, Shape::Text, "gc_candidate_token", nullptr},
    FieldSpec{17, Shape::Varint, "gc_confirm", nullptr},
    FieldSpec{18, Shape::Varint, "setup_done_confirm", nullptr},
    FieldSpec{19, Shape::Varint, "setup_adopt_confirm", nullptr},
    FieldSpec{20, Shape::Text, "unmanaged_include", nullptr},
    FieldSpec{21, Shape::Varint, "unmanaged_ttl_seconds", nullptr},
    FieldSpec{22, Shape::Text, "ci_request", nullptr},
    FieldSpec{23, Shape::Varint, "follow_lease_ms", nullptr},
};
constexpr Schema kRequestSchema{"Request", kRequestFields};

constexpr std::array kLogRecordFields{
    FieldSpec{1, Shape::Varint, "cursor", nullptr},
    FieldSpec{2, Shape::Text, "line", nullptr},
};
constexpr Schema kLogRecordSchema{"LogRecordWire", kLogRecordFields};

constexpr std::array kSetupEnsureEventFields{
    FieldSpec{1, Shape::Varint, "cursor", nullptr},
    FieldSpec{2, Shape::Fixed64, "at", nullptr},
    FieldSpec{3, Shape::Text, "kind", nullptr},
    FieldSpec{4, Shape::Text, "detail", nullptr},
};
constexpr Schema kSetupEnsureEventSchema{"SetupEnsureEventWire", kSetupEnsureEventFields};

constexpr std::array kCandidateFields{
    FieldSpec{1, Shape::Text, "id", nullptr},
    FieldSpec{2, Shape::Text, "name", nullptr},
    FieldSpec{3, Shape::Text, "generation", nullptr},
    FieldSpec{4, Shape::Text, "reason", nullptr},
    FieldSpec{5, Shape::Text, "token", nullptr},
};
constexpr Schema kSetupGcCandidateSchema{"SetupGcCandidateWire", kCandidateFields};
constexpr Schema kVolumeCandidateSchema{"ManifestVolumeGcCandidateWire", kCandidateFields};

constexpr std::array kReconcileRecordFields{
    FieldSpec{1, Shape::Text, "id", nullptr},
    FieldSpec{2, Shape::Text, "name", nullptr},
    FieldSpec{3, Shape::Text, "generation", nullptr},
    FieldSpec{4, Shape::Text, "drift", nullptr},
    FieldSpec{5, Shape::Text, "repair_token", nullptr},
};
constexpr Schema kReconcileRecordSchema{"SetupReconcileRecordWire", kReconcileRecordFields};

constexpr std::array kResourceDiagnosticFields{
    FieldSpec{1, Shape::Text, "id", nullptr},
    FieldSpec{2, Shape::Text, "kind", nullptr},
    FieldSpec{3, Shape::Text, "name", nullptr},
    FieldSpec{4, Shape::Text, "stack", nullptr},
    FieldSpec{5, Shape::Text, "generation", nullptr},
    FieldSpec{6, Shape::Text, "state", nullptr},
    FieldSpec{7, Shape::Text, "retention", nullptr},
    FieldSpec{8, Shape::Fixed64, "created_at", nullptr},
    FieldSpec{9, Shape::Fixed64, "last_used", nullptr},
};
constexpr Schema kResourceDiagnosticSchema{"ResourceDiagnosticWire", kResourceDiagnosticFields};

constexpr std::array kReplyFields{
    FieldSpec{1, Shape::Varint, "code", nullptr},
    FieldSpec{2, Shape::Text, "registry_id", nullptr},
    FieldSpec{3, Shape::Varint, "schema_version", nullptr},
    FieldSpec{4, Shape::Varint, "resources", nullptr},
    FieldSpec{5, Shape::Varint, "leases", nullptr},
    FieldSpec{6, Shape::Varint, "sessions", nullptr},
    FieldSpec{7, Shape::Varint, "reconciliation_required", nullptr},
    FieldSpec{8, Shape::Varint, "job_id", nullptr},
    FieldSpec{9, Shape::Text, "job_state", nullptr},
    FieldSpec{10, Shape::Text, "job_error", nullptr},
    FieldSpec{11, Shape::Message, "logs", &kLogRecordSchema},
    FieldSpec{12, Shape::Varint, "retained_from", nullptr},
    FieldSpec{13, Shape::Varint, "next_log_cursor", nullptr},
    FieldSpec{14, Shape::Varint, "log_gap", nullptr},
    FieldSpec{15, Shape::Varint, "diagnostic_next", nullptr},
    FieldSpec{16, Shape::Varint, "diagnostic_has_next", nullptr},
    FieldSpec{17, Shape::Message, "resources_diagnostic", &kResourceDiagnosticSchema},
    FieldSpec{18, Shape::Message, "setup_ensure_events", &kSetupEnsureEventSchema},
    FieldSpec{19, Shape::Text, "doctor_daemon", nullptr},
    FieldSpec{20, Shape::Text, "doctor_registry", nullptr},
    FieldSpec{21, Shape::Text, "doctor_engine", nullptr},
    FieldSpec{22, Shape::Text, "doctor_client_version", nullptr},
    FieldSpec{23, Shape::Text, "doctor_server_version", nullptr},
    FieldSpec{24, Shape::Message, "setup_gc_candidates", &kSetupGcCandidateSchema},
    FieldSpec{25, Shape::Varint, "gc_protected_not_retired", nullptr},
    FieldSpec{26, Shape::Varint, "gc_protected_ambiguous_use", nullptr},
    FieldSpec{27, Shape::Varint, "gc_protected_lease", nullptr},
    FieldSpec{28, Shape::Varint, "gc_protected_session", nullptr},
    FieldSpec{29, Shape::Varint, "gc_excluded_unmanaged", nullptr},
    FieldSpec{30, Shape::Varint, "gc_removed", nullptr},
    FieldSpec{31, Shape::Varint, "gc_reconciled_missing", nullptr},
    FieldSpec{32, Shape::Varint, "setup_done_uses", nullptr},
    FieldSpec{33, Shape::Varint, "setup_done_resources", nullptr},
    FieldSpec{34, Shape::Varint, "setup_adopted", nullptr},
    FieldSpec{35, Shape::Varint, "setup_retired_stopped", nullptr},
    FieldSpec{36, Shape::Varint, "setup_retired_already_stopped", nullptr},
    FieldSpec{37, Shape::Message, "setup_reconcile_records", &kReconcileRecordSchema},
    FieldSpec{38, Shape::Varint, "setup_reconcile_repaired", nullptr},
    FieldSpec{39, Shape::Varint, "setup_reconcile_already_repaired", nullptr},
    FieldSpec{40, Shape::Message, "manifest_volume_gc_candidates", &kVolumeCandidateSchema},
    FieldSpec{41, Shape::Varint, "volume_gc_protected_not_retired", nullptr},
    FieldSpec{42, Shape::Varint, "volume_gc_protected_policy", nullptr},
    FieldSpec{43, Shape::Varint, "volume_gc_protected_ambiguous_use", nullptr},
    FieldSpec{44, Shape::Varint, "volume_gc_protected_lease", nullptr},
    FieldSpec{45, Shape::Varint, "volume_gc_protected_session", nullptr},
    FieldSpec{46, Shape::Varint, "volume_gc_protected_intent", nullptr},
    FieldSpec{47, Shape::Varint, "volume_gc_excluded_unmanaged", nullptr},
    FieldSpec{48, Shape::Varint, "volume_gc_removed", nullptr},
    FieldSpec{49, Shape::Varint, "volume_gc_reconciled_missing", nullptr},
    FieldSpec{50, Shape::Varint, "unmanaged_removed", nullptr},
    FieldSpec{51, Shape::Varint, "unmanaged_removed_bytes", nullptr},
    FieldSpec{52, Shape::Varint, "unmanaged_failed", nullptr},
    FieldSpec{53, Shape::Text, "unmanaged_failures", nullptr},
    FieldSpec{54, Shape::Text, "unmanaged_refused", nullptr},
    FieldSpec{55, Shape::Varint, "unmanaged_planned", nullptr},
    FieldSpec{56, Shape::Text, "daemon_version", nullptr},
    FieldSpec{57, Shape::Text, "jobs_json", nullptr},
    FieldSpec{58, Shape::Text, "ci_reply", nullptr},
};
constexpr Schema kReplySchema{"ReplyWire", kReplyFields};

// Unknown groups are skipped like the parser does, to this depth.
constexpr int kMaxGroupDepth = 100;
// A varint never takes more than ten bytes.
constexpr std::size_t kMaxVarintBytes = 10;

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
  return kWireLength;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_ok(const std::uint8_t* p, std::size_t n) {
  return vorn_base::is_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

class Scanner {
 public:
  Scanner(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}

  bool at_end() const { return p_ == end_; }

  bool varint(std::uint64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
      if (p_ == end_) return false;
      std::uint8_t b = *p_++;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  bool take(std::size_t n, const std::uint8_t*& out) {
    out = p_;
    return skip(n);
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

std::expected<void, DecodeError> structural(const Schema& schema) {
  return std::unexpected(DecodeError{schema.record, ""});
}

// Reads one key. Fails on a key of 0, one wider than 32 bits, field number 0
// or wire types 6 and 7.
bool read_key(Scanner& s, std::uint32_t& tag, std::uint32_t& wire_type) {
  std::uint64_t key = 0;
  if (!s.varint(key)) return false;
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
      if (depth >= kMaxGroupDepth) return false;
      for (;;) {
        std::uint32_t t = 0, w = 0;
        if (!read_key(s, t, w)) return false;
        if (w == kWireEndGroup) return t == tag;
        if (!skip_value(s, t, w, depth + 1)) return false;
      }
    }
    default: return false;  // a stray end of group
  }
}

std::expected<void, DecodeError> check(const Schema& schema, const std::uint8_t* p, std::size_t n) {
  Scanner s(p, n);
  while (!s.at_end()) {
    std::uint32_t tag = 0, wire_type = 0;
    if (!read_key(s, tag, wire_type)) return structural(schema);
    const FieldSpec* field = schema.find(tag);
    if (field == nullptr) {
      if (!skip_value(s, tag, wire_type, 0)) return structural(schema);
      continue;
    }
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
        if (!s.varint(v) || v > n || !s.take(static_cast<std::size_t>(v), body)) return field_error();
        if (field->shape == Shape::Text) {
          if (!utf8_ok(body, static_cast<std::size_t>(v))) return field_error();
        } else if (auto nested = check(*field->nested, body, static_cast<std::size_t>(v)); !nested) {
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
  if (auto ok = check(schema, bytes.data(), bytes.size()); !ok) return std::unexpected(ok.error());
  Message message;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(DecodeError{schema.record, ""});
  return message;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> next_page(const ReplyWire& wire) {
  if (!wire.diagnostic_has_next()) return std::nullopt;
  return wire.diagnostic_next();
}

template <class Wire>
std::vector<GcCandidate> candidates(const google::protobuf::RepeatedPtrField<Wire>& list) {
  std::vector<GcCandidate> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const auto& c : list) out.push_back({c.id(), c.name(), c.generation(), c.reason(), c.token()});
  return out;
}

}  // namespace

std::string DecodeError::text() const {
  if (field.empty()) return fmt::format("{}: malformed encoding", record);
  return fmt::format("{}.{}: invalid value", record, field);
}

std::string encode_request(const Request& request) { return request.SerializeAsString(); }
std::string encode_reply(const ReplyWire& reply) { return reply.SerializeAsString(); }

std::expected<Request, DecodeError> decode_request(std::span<const std::uint8_t> bytes) {
  return decode<Request>(kRequestSchema, bytes);
}
std::expected<ReplyWire, DecodeError> decode_reply(std::span<const std::uint8_t> bytes) {
  return decode<ReplyWire>(kReplySchema, bytes);
}
std::expected<Request, DecodeError> decode_request(std::string_view bytes) {
  return decode_request(as_bytes(bytes));
}
std::expected<ReplyWire, DecodeError> decode_reply(std::string_view bytes) {
  return decode_reply(as_bytes(bytes));
}

bool valid_utf8(std::string_view text) {
  return utf8_ok(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<SetupPolicy> decode_setup_policy(std::uint32_t wire_value) {
  switch (wire_value) {
    case 1: return SetupPolicy::Refresh;
    case 2: return SetupPolicy::Offline;
    default: return std::nullopt;
  }
}

std::uint32_t encode_setup_policy(SetupPolicy policy) { return policy == SetupPolicy::Refresh ? 1 : 2; }

ReplyWire reply_with_code(std::uint32_t reply_code) {
  ReplyWire reply;
  reply.set_code(reply_code);
  return reply;
}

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
    case code::kCiError: return CiErrorReply{w.ci_reply()};
    default: return std::nullopt;
  }
}

}  // namespace vorn_service::wire
