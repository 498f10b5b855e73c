/*
 * Reads, checks and writes submit requests, and turns one into a queued run record. Text goes
 * through submit_request_from_text to read_submit_request, which settles only the shape and the
 * types; the rules on content are in SubmitRequest::validate, a separate call. RunRecord::queued
 * copies the request without checking it, so validation has to come first. The reader finds fields
 * by their position in kFields, which ties that table to the index lists and the switch.
 */
#include "vorn_service/ci/submit.hpp"

#include <algorithm>

namespace vorn_service::ci::wire {
namespace {

using json::Source;
using json::Value;

// read_base_ref takes position 0 as the branch and the other as the SHA, so the order matters.
constexpr std::string_view kBaseFields[] = {"branch", "sha"};
constexpr std::size_t kBaseRequired[] = {0, 1};
constexpr json::Shape kBaseShape{"struct BaseRef", kBaseFields, true, true, {}};

// The positions are used as numbers in kRequired, kArrayDefaults and the switch in
// read_submit_request. A name put in the middle shifts all that follow, and those three places
// must be renumbered with it.
constexpr std::string_view kFields[] = {"staging", "workspace",   "provider", "engine", "workflow",
                                        "job",     "trigger",     "mode",     "actor",  "sha",
                                        "branch",  "tree_digest", "dirty",    "commit", "base",
                                        "origin",  "pr_number",   "timeout_secs", "secrets", "params"};
// Not listed: job (5), branch (10), and 13 to 19, from commit to params.
constexpr std::size_t kRequired[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12};
// In the array form `commit`, `base`, `secrets` and `params` may be missing.
constexpr std::size_t kArrayDefaults[] = {13, 14, 18, 19};
constexpr json::Shape kShape{"struct SubmitRequest", kFields, true, true, kArrayDefaults};

constexpr std::string_view kOnlySecret = "github_token";

// Capitals are refused, so a digest has a single accepted spelling and can be compared as text.
bool lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Plain ASCII only: spaces, quotes, backslashes, control bytes and bytes above 127 all fail.
bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

// Empty text passes, so both callers test for it first.
bool name_bytes(std::string_view text) {
  for (char c : text)
    if (!name_byte(c)) return false;
  return true;
}

// Hands over empty pieces too: "a//b" gives "a", "" and "b", and a trailing slash gives a last
// empty piece. Stops at the first piece that ok refuses.
template <class F>
bool each_piece(std::string_view text, F&& ok) {
  std::size_t start = 0;
  for (;;) {
    auto slash = text.find('/', start);
    auto piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!ok(piece)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool valid_sha(std::string_view text) { return lower_hex(text, 40); }

// Builds the first record of a run from a request that has passed validate(). The payload itself
// is not kept, only its hash, and a time limit above kMaxTimeoutSecs is lowered rather than
// refused.
RunRecord RunRecord::queued(std::string id, const SubmitRequest& s, std::string event, std::string_view payload,
                            std::string act_version, std::string runner_image) {
  RunRecord r;
  r.schema_version = kSchemaVersion;
  r.id = std::move(id);
  r.provider = s.provider;
  r.engine = s.engine;
  r.workspace = s.workspace;
  r.repository = provider::repository(s.origin);
  r.sha = s.sha;
  r.branch = s.branch;
  // In the record, dirty is the tree digest and not a flag. RunRecord::key includes it, so two
  // different dirty trees on one SHA get different keys.
  if (s.dirty) r.dirty = s.tree_digest;
  r.commit = s.commit;
  r.tree_digest = s.tree_digest;
  r.workflow = s.workflow;
  r.job = s.job;
  r.trigger = s.trigger;
  r.mode = s.mode;
  r.actor = s.actor;
  r.event = std::move(event);
  r.payload_sha256 = sha256_hex(payload);
  r.state = RunState::Queued;
  r.created_at = now_secs();
  r.act_version = std::move(act_version);
  r.runner_image = std::move(runner_image);
  r.submitters = 1;
  // A limit of 0 is kept as given: such a run times out at once.
  r.timeout_secs = s.timeout_secs ? std::min(*s.timeout_secs, kMaxTimeoutSecs) : kDefaultTimeoutSecs;
  r.secrets = s.secrets;
  r.log_records = 0;
  r.params = s.params;
  return r;
}

void write(json::Writer& w, const BaseRef& b) {
  w.begin_object();
  w.field("branch");
  w.string(b.branch);
  w.field("sha");
  w.string(b.sha);
  w.end_object();
}

json::Read<BaseRef> read_base_ref(const Value& v, Source src) {
  return json::read_struct<BaseRef>(v, src, kBaseShape, kBaseRequired, [&](BaseRef& b, std::size_t k, const Value& x) {
    return json::set(k == 0 ? b.branch : b.sha, json::get_string(x, src));
  });
}

// The pieces are checked after the prefix, because the prefix alone would let a path climb out
// again. ".github/workflows/ci.yml" passes; ".github/workflows/../x.yml" fails on "..", and
// ".github/workflows/" fails on its empty last piece.
bool valid_workflow(std::string_view text) {
  if (text.empty() || text.size() > kMaxWorkflowBytes) return false;
  if (!name_bytes(text)) return false;
  if (!text.starts_with(".github/workflows/")) return false;
  return each_piece(text, [](std::string_view piece) { return !piece.empty() && piece != ".."; });
}

// Shares the byte set of workflow paths, so '/' and ':' are allowed. "build-1" passes but "-build"
// does not, as a leading '-' can look like a command-line option.
bool valid_job(std::string_view text) {
  if (text.empty() || text.size() > kMaxJobBytes) return false;
  return name_bytes(text) && text.front() != '-';
}

// Stops at the first broken rule and returns its message as a refusal; the request is never
// changed.
std::expected<void, CiError> SubmitRequest::validate() const {
  auto refuse = [](std::string message) { return std::unexpected(CiError::refused(std::move(message))); };
  if (!valid_uuid(staging)) return refuse("invalid staging ID");
  if (!lower_hex(sha, 40) || !lower_hex(tree_digest, 64)) return refuse("invalid SHA or tree digest");
  // One way only: a commit needs a dirty tree, but a dirty tree may come without a commit.
  if (commit && (!dirty || !lower_hex(*commit, 40))) return refuse("a synthetic commit is a SHA, and only for a dirty tree");
  // Likewise, a base needs the pr trigger, but a pr run may leave the base out.
  if (base && (trigger != provider::Trigger::Pr || !base->is_valid()))
    return refuse("a base is a branch and a SHA, and only for a pr run");
  if (auto r = provider::require_supported(provider); !r) return refuse(std::move(r.error()));
  if (engine != "act") return refuse("only the act engine is supported");
  if (!workspace.starts_with('/') || workspace.size() > kMaxWorkspaceBytes)
    return refuse("workspace must be an absolute path");
  if (!valid_workflow(workflow)) return refuse(std::string(kWorkflowRefused));
  if (job && !valid_job(*job)) return refuse("invalid job ID");
  if (actor.empty() || actor.size() > kMaxActorBytes) return refuse("invalid actor");
  // The loop below accepts repeats of the one known name, so this limit is what bounds the list.
  if (secrets.size() > kMaxSecrets) return refuse("unknown secret (only github_token is supported)");
  for (const auto& s : secrets)
    if (s != kOnlySecret) return refuse("unknown secret (only github_token is supported)");
  if (auto r = params.validate(trigger); !r) return refuse(std::move(r.error()));
  // Trigger, mode and dirty are each well formed by now; this judges whether they fit together.
  if (auto r = provider::validate(trigger, mode, dirty); !r) return refuse(std::move(r.error()));
  return {};
}

// Writes the members in kFields order. Absent optional values are written as null, so their keys
// are always there.
void write(json::Writer& w, const SubmitRequest& s) {
  w.begin_object();
  w.field("staging");
  w.string(s.staging);
  w.field("workspace");
  w.string(s.workspace);
  w.field("provider");
  w.string(provider::to_word(s.provider));
  w.field("engine");
  w.string(s.engine);
  w.field("workflow");
  w.string(s.workflow);
  w.field("job");
  w.nullable(s.job);
  w.field("trigger");
  w.string(provider::to_word(s.trigger));
  w.field("mode");
  w.string(provider::to_word(s.mode));
  w.field("actor");
  w.string(s.actor);
  w.field("sha");
  w.string(s.sha);
  w.field("branch");
  w.nullable(s.branch);
  w.field("tree_digest");
  w.string(s.tree_digest);
  w.field("dirty");
  w.boolean(s.dirty);
  w.field("commit");
  w.nullable(s.commit);
  w.field("base");
  if (s.base) write(w, *s.base);
  else w.null();
  w.field("origin");
  w.nullable(s.origin);
  w.field("pr_number");
  w.nullable(s.pr_number);
  w.field("timeout_secs");
  w.nullable(s.timeout_secs);
  w.field("secrets");
  w.begin_array();
  for (const auto& n : s.secrets) w.string(n);
  w.end_array();
  // Unlike the optional values, empty params leave no key at all. The reader allows that, since 19
  // is not in kRequired.
  if (!s.params.empty()) {
    w.field("params");
    params::write(w, s.params);
  }
  w.end_object();
}

std::string to_compact(const SubmitRequest& s) {
  json::Writer w;
  write(w, s);
  return w.take();
}

// Each case number is a position in kFields. A value of the right type but with bad content, such
// as a short SHA, is stored here and refused only by validate().
json::Read<SubmitRequest> read_submit_request(const Value& v, Source src) {
  return json::read_struct<SubmitRequest>(v, src, kShape, kRequired, [&](SubmitRequest& s, std::size_t k,
                                                                          const Value& x) -> json::Read<void> {
    using json::set;
    switch (k) {
      case 0: return set(s.staging, json::get_string(x, src));
      case 1: return set(s.workspace, json::get_string(x, src));
      case 2: return set(s.provider, provider::read_provider(x, src));
      case 3: return set(s.engine, json::get_string(x, src));
      case 4: return set(s.workflow, json::get_string(x, src));
      case 5: return set(s.job, json::get_opt_string(x, src));
      case 6: return set(s.trigger, provider::read_trigger(x, src));
      case 7: return set(s.mode, provider::read_mode(x, src));
      case 8: return set(s.actor, json::get_string(x, src));
      case 9: return set(s.sha, json::get_string(x, src));
      case 10: return set(s.branch, json::get_opt_string(x, src));
      case 11: return set(s.tree_digest, json::get_string(x, src));
      case 12: return set(s.dirty, json::get_bool(x, src));
      case 13: return set(s.commit, json::get_opt_string(x, src));
      case 14: return set(s.base, json::get_optional<BaseRef>(x, src, read_base_ref));
      case 15: return set(s.origin, json::get_opt_string(x, src));
      case 16: return set(s.pr_number, json::get_opt_u64(x, src));
      case 17: return set(s.timeout_secs, json::get_opt_u64(x, src));
      case 18: return set(s.secrets, json::get_strings(x, src));
      // Stands for position 19. A field added to the table without its own case would land here
      // and be read as params.
      default: return set(s.params, params::read_params(x, src));
    }
  });
}

// A success means the text has the right form, not that the request is acceptable; validate()
// still has to be called.
std::expected<SubmitRequest, std::string> submit_request_from_text(std::string_view text) {
  return json::read_text<SubmitRequest>(text, read_submit_request);
}

}  // namespace vorn_service::ci::wire
