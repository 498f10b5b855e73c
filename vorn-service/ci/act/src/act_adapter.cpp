/*
 * Turns the bytes of an adapter document into a checked ActAdapterV1, and such an adapter plus a
 * source identity into an event payload with the cells it requires. Reading goes through
 * document(), which hands each nested object to a small reader built on record(); a fault at any
 * depth only travels up as "failed" and becomes one fixed text. validate() then judges the content
 * and names the first rule broken. resolve_act_event runs validate() again before using the
 * adapter, because its later steps rely on unique ids, distinct input names and tiers that name
 * declared cells.
 */
#include "vorn_service/ci/act_adapter.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "vorn_service/ci/json.hpp"

namespace vorn_service::ci::act {

namespace {

using json::Kind;
using json::Value;
using Json = nlohmann::json;

// Every reading fault collapses into one text, so the reader only needs to
// know that it failed.
struct Unreadable {};
template <class T>
using Got = std::expected<T, Unreadable>;
// Converts to a Got of any value type, so every reader can return the same failure.
const auto kNo = std::unexpected(Unreadable{});

// The ranges are spelled out, so the result does not depend on the locale. A slash, a blank and
// any non-ASCII byte are refused.
bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}
// The limit counts bytes and is inclusive. "." and ".." pass here, so valid() and login() refuse
// them on their own.
bool identifier(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!identifier_byte(c)) return false;
  return true;
}
// Upper-case digits are refused, so one hash has one spelling and can be compared as plain text.
bool lower_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
// The prefix is 7 bytes, making 71 in all. It must be tested first, because substr(7) throws on a
// text shorter than 7 bytes.
bool digest(std::string_view s) { return s.starts_with("sha256:") && lower_hex(s.substr(7), 64); }

// Counts nested containers, with 0 for a plain value: {"a":[1]} gives 1 for the array and 2 for
// the object around it. An empty array or object still counts as 1.
std::size_t depth_of(const Value& v) {
  std::size_t deepest = 0;
  for (const auto& item : v.items) deepest = std::max(deepest, depth_of(item));
  for (const auto& m : v.members) deepest = std::max(deepest, depth_of(m.value));
  const bool container = v.kind == Kind::Array || v.kind == Kind::Object;
  return deepest + (container ? 1 : 0);
}

Got<std::string> text(const Value& v) {
  if (v.kind != Kind::String) return kNo;
  return v.text;
}
// The range is tested before the cast, so nothing is cut off: 4294967295 is read and 4294967296
// refused.
Got<std::uint32_t> u32(const Value& v) {
  if (v.kind != Kind::Unsigned || v.u > UINT32_MAX) return kNo;
  return static_cast<std::uint32_t>(v.u);
}
// One element that is not a string refuses the whole list. An empty list passes here; whether it
// may be empty is decided in validate().
Got<std::vector<std::string>> texts(const Value& v) {
  if (v.kind != Kind::Array) return kNo;
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    auto t = text(item);
    if (!t) return kNo;
    out.push_back(std::move(*t));
  }
  return out;
}

// A record in its object form (any key order, every key once, no others) or
// its array form (the values in declared order; `may_end_early` names the
// trailing field that the array may leave off). `optional` lists the fields
// an object may leave out. `field` reads one value by its index.
Got<void> record(const Value& v, std::span<const std::string_view> fields, std::span<const std::size_t> optional,
                 std::span<const std::size_t> may_end_early, const std::function<Got<void>(std::size_t, const Value&)>& field) {
  // Whatever is not optional is required; for a cell, with six fields and optional index 5, this
  // gives 0 to 4.
  std::vector<std::size_t> required;
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (std::find(optional.begin(), optional.end(), k) == optional.end()) required.push_back(k);
  const json::Shape shape{"adapter record", fields, true, true, may_end_early};
  // Remembers a refusal by `field` separately, so the record fails whatever visit_struct makes of
  // the fault returned to it. The empty fault text is never shown, since the result is reduced to
  // kNo.
  bool failed = false;
  auto seen = json::visit_struct(v, json::Source::Collected, shape, required,
                                 [&](std::size_t k, const Value& value) -> json::Read<void> {
                                   if (!field(k, value)) {
                                     failed = true;
                                     return std::unexpected(json::Fault{"", std::nullopt});
                                   }
                                   return {};
                                 });
  if (!seen || failed) return kNo;
  // A plain value is never a record, even if the visit raised no fault for it.
  if (v.kind != Kind::Object && v.kind != Kind::Array) return kNo;
  return {};
}

// Stores a value that was read, or passes the failure on and leaves `dst` as it was. This lets a
// field callback be a single expression; a half-filled record is dropped by the reader that owns
// it.
template <class T>
Got<void> put(T& dst, Got<T>&& got) {
  if (!got) return kNo;
  dst = std::move(*got);
  return {};
}

// The position in this list is the index that the callback receives, so the array form ["o","n"]
// gives owner "o" and name "n".
constexpr std::array<std::string_view, 2> kIdentityFields = {"owner", "name"};
Got<RepositoryIdentity> identity(const Value& v) {
  RepositoryIdentity out;
  if (!record(v, kIdentityFields, {}, {}, [&](std::size_t k, const Value& f) {
        return put(k == 0 ? out.owner : out.name, text(f));
      }))
    return kNo;
  return out;
}

constexpr std::array<std::string_view, 7> kPinFields = {"interface_schema",      "act_version",
                                                        "act_binary_digest",     "engine_manifest_digest",
                                                        "engine_config_digest",  "runner_manifest_digest",
                                                        "runner_config_digest"};
// Checks only the shape; the digests' form and the expected versions are left to validate().
Got<ActPins> pins(const Value& v) {
  ActPins out;
  // The slots follow the order of kPinFields. Slot 0 is null because interface_schema is a number;
  // the callback handles k == 0 before it would dereference a slot.
  std::array<std::string*, 7> slots = {nullptr,
                                       &out.act_version,
                                       &out.act_binary_digest,
                                       &out.engine_manifest_digest,
                                       &out.engine_config_digest,
                                       &out.runner_manifest_digest,
                                       &out.runner_config_digest};
  if (!record(v, kPinFields, {}, {}, [&](std::size_t k, const Value& f) {
        return k == 0 ? put(out.interface_schema, u32(f)) : put(*slots[k], text(f));
      }))
    return kNo;
  return out;
}

// A record whose three fields are lists of texts, each read into its member.
template <class T>
Got<T> text_lists(const Value& v, const std::array<std::string_view, 3>& fields,
                  const std::array<std::vector<std::string> T::*, 3>& members) {
  T out;
  // fields[k] is stored through members[k], so both arrays must be given in the same order or
  // lists would silently change places.
  if (!record(v, fields, {}, {}, [&](std::size_t k, const Value& f) { return put(out.*members[k], texts(f)); }))
    return kNo;
  return out;
}

// parse_event casts an index of this list to ActEvent, so the order must match the enum's values
// as well as the member list in workflows().
constexpr std::array<std::string_view, 3> kEventFields = {"pull_request", "push", "release"};
Got<ActWorkflows> workflows(const Value& v) {
  return text_lists<ActWorkflows>(v, kEventFields,
                                  {&ActWorkflows::pull_request, &ActWorkflows::push, &ActWorkflows::release});
}

// The same tie holds between this list and ActMode, through parse_mode.
constexpr std::array<std::string_view, 3> kTierFields = {"minimal", "test", "full"};
Got<ActTiers> tiers(const Value& v) {
  return text_lists<ActTiers>(v, kTierFields, {&ActTiers::minimal, &ActTiers::test, &ActTiers::full});
}

// Used in both directions: scope() casts the index to ActProofScope and to_value() looks the word
// up by the enum's value. Reordering either side alone would swap the scopes.
constexpr std::array<std::string_view, 2> kScopeWords = {"local_linux", "github_only"};
Got<ActProofScope> scope(const Value& v) {
  // The object form names the scope with null; an empty object is no scope.
  if (v.kind == json::Kind::Object && !v.members.empty() && !v.members.front().value.is_null()) return kNo;
  // Reached by a plain word or by a form such as {"github_only": null}; {"github_only": 1} was
  // refused above.
  auto k = json::get_enum(v, json::Source::Collected, kScopeWords);
  if (!k) return kNo;
  return static_cast<ActProofScope>(*k);
}

// Null means the same as a missing field. The text of a broken bound is dropped here, so a parsed
// document with a bad matrix is reported as unreadable and not with the tuple's own message.
Got<std::optional<ActMatrixTuple>> matrix(const Value& v) {
  if (v.is_null()) return std::optional<ActMatrixTuple>{};
  auto tuple = act_coverage::read_tuple(v);
  if (!tuple) return kNo;
  return std::optional<ActMatrixTuple>(std::move(*tuple));
}

constexpr std::array<std::string_view, 6> kCellFields = {"id", "workflow", "job", "runner", "proof_scope", "matrix"};
// Passed to record() twice: an object may omit matrix, and an array may stop after its five other
// values.
constexpr std::array<std::size_t, 1> kCellOptional = {5};
Got<ActRequiredCell> cell(const Value& v) {
  ActRequiredCell out;
  std::array<std::string*, 4> slots = {&out.id, &out.workflow, &out.job, &out.runner};
  if (!record(v, kCellFields, kCellOptional, kCellOptional, [&](std::size_t k, const Value& f) -> Got<void> {
        if (k < 4) return put(*slots[k], text(f));
        if (k == 4) return put(out.proof_scope, scope(f));
        return put(out.matrix, matrix(f));
      }))
    return kNo;
  return out;
}

constexpr std::array<std::string_view, 2> kVersionFields = {"name", "value"};
// Null reads as no version; otherwise name and value must both be present.
Got<std::optional<ActPinnedVersion>> pinned_version(const Value& v) {
  if (v.is_null()) return std::optional<ActPinnedVersion>{};
  ActPinnedVersion out;
  if (!record(v, kVersionFields, {}, {}, [&](std::size_t k, const Value& f) {
        return put(k == 0 ? out.name : out.value, text(f));
      }))
    return kNo;
  return std::optional<ActPinnedVersion>(std::move(out));
}

constexpr std::array<std::string_view, 4> kReleaseFields = {"candidate_sha", "full_mode", "full_mode_value",
                                                            "version"};
// Only the object form may leave version out. No early end is allowed for the array form, so there
// all four values are needed, with null for no version.
constexpr std::array<std::size_t, 1> kReleaseOptional = {3};
Got<ActReleaseInputs> release_inputs(const Value& v) {
  ActReleaseInputs out;
  std::array<std::string*, 3> slots = {&out.candidate_sha, &out.full_mode, &out.full_mode_value};
  if (!record(v, kReleaseFields, kReleaseOptional, {}, [&](std::size_t k, const Value& f) -> Got<void> {
        if (k < 3) return put(*slots[k], text(f));
        return put(out.version, pinned_version(f));
      }))
    return kNo;
  return out;
}

// The cases in document() are numbered by this order, and none of the nine fields may be missing.
constexpr std::array<std::string_view, 9> kDocumentFields = {
    "schema_version", "repository", "default_branch",  "pins",           "workflows",
    "cells",          "tiers",      "release_inputs", "permitted_secrets"};
Got<ActAdapterV1> document(const Value& v) {
  ActAdapterV1 out;
  if (!record(v, kDocumentFields, {}, {}, [&](std::size_t k, const Value& f) -> Got<void> {
        switch (k) {
          case 0: return put(out.schema_version, u32(f));
          case 1: return put(out.repository, identity(f));
          case 2: return put(out.default_branch, text(f));
          case 3: return put(out.pins, pins(f));
          case 4: return put(out.workflows, workflows(f));
          case 5: {
            if (f.kind != Kind::Array) return kNo;
            // The first unreadable cell refuses the document. The number of cells is not limited
            // here but in validate().
            for (const auto& item : f.items) {
              auto c = cell(item);
              if (!c) return kNo;
              out.cells.push_back(std::move(*c));
            }
            return {};
          }
          case 6: return put(out.tiers, tiers(f));
          case 7: return put(out.release_inputs, release_inputs(f));
          default: return put(out.permitted_secrets, texts(f));
        }
      }))
    return kNo;
  return out;
}

using Check = std::expected<void, std::string>;
Check fail(std::string_view text) { return std::unexpected(std::string(text)); }

// An identifier holds no slash, so the file must lie directly in the directory:
// ".github/workflows/ci.yml" passes, while a subdirectory or "../" does not. The 128 bytes include
// the extension.
bool workflow_path(std::string_view path) {
  constexpr std::string_view kDir = ".github/workflows/";
  if (!path.starts_with(kDir)) return false;
  const auto file = path.substr(kDir.size());
  return identifier(file, 128) && (file.ends_with(".yml") || file.ends_with(".yaml"));
}

// std::includes needs both ranges sorted alike, which the sets guarantee. Equal sets count as a
// subset.
bool subset(const std::set<std::string_view>& a, const std::set<std::string_view>& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Wider than an identifier by "+" alone, so a value like "1.2.0+5" passes.
bool release_value(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!identifier_byte(c) && c != '+') return false;
  return true;
}

}  // namespace

// As neither part can hold a slash, the "owner/name" texts built further down split in only one
// way.
bool RepositoryIdentity::valid() const {
  for (const auto& part : {std::string_view(owner), std::string_view(name)})
    if (!identifier(part, 100) || part == "." || part == "..") return false;
  return true;
}

// Refusing an empty list here means that each event must name a workflow and each tier a cell.
std::expected<std::set<std::string_view>, std::string> unique(const std::vector<std::string>& list) {
  constexpr std::string_view kBad = "empty, duplicate or oversized selector list";
  if (list.empty() || list.size() > kMaxSelectors) return std::unexpected(std::string(kBad));
  std::set<std::string_view> out;
  for (const auto& entry : list)
    if (!out.insert(entry).second) return std::unexpected(std::string(kBad));
  return out;
}

// The order of the checks matters beyond the choice of text: the workflow lists fill `declared`,
// which the cells are checked against, and the cells fill `ids`, which the full tier must equal.
// Both sets hold views into this adapter's own strings.
Check ActAdapterV1::validate() const {
  // The list of permitted secrets must be present in a document, yet a single entry in it refuses
  // the adapter.
  if (schema_version != 1 || pins.interface_schema != 1 || pins.act_version != kActVersion || !repository.valid() ||
      (default_branch != "main" && default_branch != "master") || !permitted_secrets.empty())
    return fail("unsupported adapter identity, schema, version or secrets");
  for (const auto* d : {&pins.act_binary_digest, &pins.engine_manifest_digest, &pins.engine_config_digest,
                        &pins.runner_manifest_digest, &pins.runner_config_digest})
    if (!digest(*d)) return fail("image and binary pins require exact sha256 digests");
  // Collects the paths of the three events together. One path may serve several events; only a
  // repeat within one event's list is refused.
  std::set<std::string_view> declared;
  for (const auto* list : {&workflows.pull_request, &workflows.push, &workflows.release}) {
    // Tested before unique(), whose larger limit and general text would otherwise apply.
    if (list->size() > kMaxEventWorkflows) return fail("oversized event workflow inventory");
    auto set = unique(*list);
    if (!set) return std::unexpected(set.error());
    for (const auto path : *set) {
      if (!workflow_path(path)) return fail("unsafe repository-relative workflow path");
      declared.insert(path);
    }
  }
  if (cells.empty() || cells.size() > kMaxCells) return fail("empty or oversized required cell inventory");
  std::set<std::string> tuples;
  std::set<std::string_view> ids;
  for (const auto& c : cells) {
    if (c.matrix) {
      // canonical_json() may only be called on a tuple that passed its bounds. A parsed tuple
      // already has, but an adapter can also be filled in directly.
      if (auto r = c.matrix->validate(); !r) return r;
      // Lengths keep the four parts apart whatever bytes they hold.
      const std::string tuple = fmt::format("{}:{}{}:{}{}:{}{}", c.workflow.size(), c.workflow, c.job.size(), c.job,
                                            c.runner.size(), c.runner, c.matrix->canonical_json());
      if (!tuples.insert(tuple).second) return fail("duplicate required physical tuple");
    }
    // The insert comes last and does two jobs: it records the id for the tier checks and reveals a
    // duplicate.
    if (!identifier(c.id, 128) || !identifier(c.job, 128) || !identifier(c.runner, 128) ||
        !declared.contains(c.workflow) || !ids.insert(c.id).second)
      return fail("invalid, duplicate or foreign required cell");
    // Only these two runner names can be proven locally; a cell marked GithubOnly may name any
    // runner that is an identifier.
    if (c.proof_scope == ActProofScope::LocalLinux && c.runner != "ubuntu-22.04" && c.runner != "ubuntu-latest")
      return fail("local Linux declaration cannot cover a foreign runner");
  }
  auto minimal = unique(tiers.minimal);
  if (!minimal) return std::unexpected(minimal.error());
  auto test = unique(tiers.test);
  if (!test) return std::unexpected(test.error());
  auto full = unique(tiers.full);
  if (!full) return std::unexpected(full.error());
  // Given the subset test, a larger size means that test adds at least one cell to minimal. With
  // cells a and b, minimal {a}, test {a,b} and full {a,b} pass, so test may equal full. Full is
  // compared as a set, so its order is free.
  if (!subset(*minimal, *test) || test->size() <= minimal->size() || !subset(*test, *full) || *full != ids)
    return fail("test must extend minimal; full must require every declared cell");
  const auto& in = release_inputs;
  // The input names become keys of one JSON object when a release is resolved, so they must differ
  // or one value would displace another.
  bool inputs_ok = identifier(in.candidate_sha, 128) && identifier(in.full_mode, 128) &&
                   in.candidate_sha != in.full_mode && in.full_mode_value == "full";
  if (inputs_ok && in.version)
    inputs_ok = identifier(in.version->name, 128) && in.version->name != in.candidate_sha &&
                in.version->name != in.full_mode && release_value(in.version->value);
  if (!inputs_ok) return fail("invalid or conflicting release input declarations");
  return {};
}

std::expected<ActAdapterV1, std::string> parse_act_adapter_json(std::string_view bytes) {
  // Comes before parsing, so an oversized text costs no parse. Exactly 1,048,576 bytes is still
  // accepted.
  if (bytes.size() > kMaxDocumentBytes) return std::unexpected(std::string(kOversized));
  auto value = json::parse(bytes);
  // 127 nested containers are the most that pass. The depth is measured only when parsing
  // succeeded.
  if (!value || depth_of(*value) >= kMaxNesting) return std::unexpected(std::string(kUnreadable));
  auto doc = document(*value);
  if (!doc) return std::unexpected(std::string(kUnreadable));
  if (auto r = doc->validate(); !r) return std::unexpected(r.error());
  // The result type differs from the reader's, so the explicit move is what avoids copying the
  // whole adapter.
  return std::move(*doc);
}

std::optional<ActEvent> parse_event(std::string_view text) {
  for (std::size_t k = 0; k < kEventFields.size(); ++k)
    if (text == kEventFields[k]) return static_cast<ActEvent>(k);
  return std::nullopt;
}

std::optional<ActMode> parse_mode(std::string_view text) {
  for (std::size_t k = 0; k < kTierFields.size(); ++k)
    if (text == kTierFields[k]) return static_cast<ActMode>(k);
  return std::nullopt;
}

namespace {

Json owner_object(const std::string& login) { return Json{{"login", login}}; }

// Serves as the payload's own repository and as the base repository of a pull request.
Json repository_object(const ActAdapterV1& adapter) {
  return Json{{"default_branch", adapter.default_branch},
              {"full_name", adapter.repository.owner + "/" + adapter.repository.name},
              {"name", adapter.repository.name},
              {"owner", owner_object(adapter.repository.owner)}};
}

bool login(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  for (char c : s)
    if (!identifier_byte(c)) return false;
  return true;
}

// Branch names may hold slashes and non-ASCII bytes, so only blanks, control bytes and DEL are
// refused.
bool head_ref(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and be taken for a control byte
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Expects a candidate_sha already checked as 40 hex digits; equality then covers the digits of
// head_sha. The base must be the adapter's own repository and default branch, while the head may
// come from another repository, such as a fork. base_sha is tested for presence before it is
// dereferenced.
bool pr_agrees(const ActAdapterV1& adapter, const ActSourceContext& source, const ActPullRequestIdentity& pr) {
  return pr.number != 0 && pr.head_sha.size() == 40 && pr.head_sha == source.candidate_sha && source.base_sha &&
         pr.base_sha == *source.base_sha && lower_hex(pr.base_sha, 40) && pr.base_repository == adapter.repository &&
         pr.base_ref == adapter.default_branch && pr.head_repository.valid() && login(pr.author_login) &&
         head_ref(pr.head_ref);
}

// Minimal gives an empty array and not a missing member, so the payload carries labels in each
// mode.
Json labels(ActMode mode) {
  switch (mode) {
    case ActMode::Minimal: return Json::array();
    case ActMode::Test: return Json::array({Json{{"name", "ci-test"}}});
    case ActMode::Full: return Json::array({Json{{"name", "ci-full"}}});
  }
  return Json::array();
}

}  // namespace

std::expected<ActDeclaredPlan, std::string> resolve_act_event(const ActAdapterV1& adapter, ActEvent event,
                                                              ActMode mode, const ActSourceContext& source) {
  if (auto r = adapter.validate(); !r) return std::unexpected(r.error());
  // A base commit may be absent at this point; the push and pull request branches demand one
  // themselves, and a release does without.
  if (source.repository != adapter.repository || !source.repository.valid() || !lower_hex(source.candidate_sha, 40) ||
      (source.base_sha && !lower_hex(*source.base_sha, 40)))
    return std::unexpected(std::string("source repository or candidate identity is invalid"));
  const Json repository = repository_object(adapter);
  const std::string ref = "refs/heads/" + adapter.default_branch;
  ActDeclaredPlan plan;
  // Each case either sets this or returns a refusal, so the final loop can dereference it.
  const std::vector<std::string>* tier = nullptr;
  switch (event) {
    case ActEvent::PullRequest: {
      if (!source.pull_request) return std::unexpected(std::string("PR identity missing"));
      const auto& pr = *source.pull_request;
      if (!pr_agrees(adapter, source, pr)) return std::unexpected(std::string("PR head/base/repository identity drift"));
      // Only a pull request lets the mode choose the tier; push is tied to minimal and release to
      // full.
      tier = mode == ActMode::Minimal ? &adapter.tiers.minimal
             : mode == ActMode::Test  ? &adapter.tiers.test
                                      : &adapter.tiers.full;
      plan.event_name = "pull_request";
      plan.workflows = adapter.workflows.pull_request;
      // Has no default_branch member, because the source identity carries none for the head
      // repository.
      const Json head_repo{{"full_name", pr.head_repository.owner + "/" + pr.head_repository.name},
                           {"name", pr.head_repository.name},
                           {"owner", owner_object(pr.head_repository.owner)}};
      // The base ref and repository are taken from the adapter and the head commit from the
      // source; pr_agrees has shown that they equal the pull request's own values.
      plan.event_payload = Json{
          {"action", "opened"},
          {"number", pr.number},
          {"pull_request",
           Json{{"base", Json{{"ref", adapter.default_branch}, {"repo", repository}, {"sha", pr.base_sha}}},
                {"head", Json{{"ref", pr.head_ref}, {"repo", head_repo}, {"sha", source.candidate_sha}}},
                {"labels", labels(mode)},
                {"number", pr.number},
                {"state", "open"},
                {"user", owner_object(pr.author_login)}}},
          {"repository", repository}};
      break;
    }
    case ActEvent::Push:
      if (mode != ActMode::Minimal || source.pull_request)
        return std::unexpected(std::string("push accepts only minimal without PR identity"));
      if (!source.base_sha) return std::unexpected(std::string("push base SHA missing"));
      tier = &adapter.tiers.minimal;
      plan.event_name = "push";
      plan.workflows = adapter.workflows.push;
      plan.event_payload = Json{{"after", source.candidate_sha}, {"before", *source.base_sha}, {"created", false},
                                {"deleted", false},           {"ref", ref},                {"repository", repository}};
      break;
    case ActEvent::Release: {
      if (mode != ActMode::Full || source.pull_request)
        return std::unexpected(std::string("release accepts only full without PR identity"));
      tier = &adapter.tiers.full;
      // A release is started as a manual dispatch with inputs, so the event name differs from the
      // word "release" that parse_event reads.
      plan.event_name = "workflow_dispatch";
      plan.workflows = adapter.workflows.release;
      const auto& in = adapter.release_inputs;
      // The adapter supplies the keys: with candidate_sha "sha" and full_mode "mode" the object
      // holds the commit under "sha" and "full" under "mode".
      Json inputs{{in.candidate_sha, source.candidate_sha}, {in.full_mode, in.full_mode_value}};
      if (in.version) inputs[in.version->name] = in.version->value;
      plan.event_payload = Json{{"inputs", inputs}, {"ref", ref}, {"repository", repository}};
      break;
    }
  }
  // Walks the tier and not the cells, so the plan keeps the tier's order. validate() has shown
  // that each tier id names exactly one cell, hence the break after the first match.
  for (const auto& id : *tier) {
    for (const auto& c : adapter.cells) {
      if (c.id != id) continue;
      plan.required_cells.push_back(c);
      // Such a cell stays in required_cells as well; the second list only marks it as one that a
      // local run cannot prove.
      if (c.proof_scope == ActProofScope::GithubOnly) plan.github_only_required.push_back(c.id);
      break;
    }
  }
  return plan;
}

Json to_value(const ActRequiredCell& cell) {
  Json out{{"id", cell.id},
           {"workflow", cell.workflow},
           {"job", cell.job},
           {"runner", cell.runner},
           {"proof_scope", std::string(kScopeWords[static_cast<std::size_t>(cell.proof_scope)])}};
  // Without a matrix the member is left out instead of written as null; cell() reads both forms
  // alike.
  if (cell.matrix) out["matrix"] = cell.matrix->to_value();
  return out;
}

// Writes declaration_only and graph_matched as the plan holds them; resolve_act_event leaves both
// at their defaults, true and false.
Json to_value(const ActDeclaredPlan& plan) {
  Json cells = Json::array();
  for (const auto& c : plan.required_cells) cells.push_back(to_value(c));
  return Json{{"schema_version", plan.schema_version},
              {"event_name", plan.event_name},
              {"event_payload", plan.event_payload},
              {"workflows", plan.workflows},
              {"required_cells", cells},
              {"declaration_only", plan.declaration_only},
              {"graph_matched", plan.graph_matched},
              {"github_only_required", plan.github_only_required}};
}

}  // namespace vorn_service::ci::act
