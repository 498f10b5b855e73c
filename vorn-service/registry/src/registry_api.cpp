/*
 * Turns every registry operation offered to callers into a command on a channel and hands back an
 * asynchronous reply that holds a value or an error. A command's body gets the registry by
 * reference when the receiving side runs it, and no code here touches the registry outside such a
 * body. Read bodies query the registry directly; write bodies go through write_body or through the
 * functions of registry_records, which commit or drop a transaction. Listings are addressed by row
 * offset on this side and by cursor in the registry, and at_offset bridges the two. Arguments are
 * moved or copied into the body, because it may run after the method that built it has returned.
 */
#include "vorn_service/registry_api.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <type_traits>

namespace vorn_service::registry_api {

namespace ae = hosket_api::async_engine;
namespace reg = vorn_registry;
using registry_actor::BodyEnv;
using registry_actor::WallClock;

namespace {

using detail::lift;

// Sends one command whose body computes `f(registry, env)` and waits for the
// reply.
template <class T, class F>
Async<Reply<T>> call(ae::Sender<DbCommand> sender, DbOp op, F f) {
  // The first end goes into the command and answers once; the second end is what the caller waits
  // on.
  auto ends = ae::oneshot_channel<Reply<T>>();
  // The lambda is mutable because sending consumes the reply end, so a body can run only once.
  DbCommand command{DbCommand::Run{
      op, [f = std::move(f), reply = std::move(ends.first)](reg::Registry& r, BodyEnv& env) mutable {
        // The operation is finished before the reply is sent. The result of the send is dropped,
        // since a caller that stopped waiting does not undo what the registry has already done.
        Reply<T> out = f(r, env);
        (void)std::move(reply).send(std::move(out));
      }}};
  return detail::deliver<T>(std::move(sender), std::move(command), std::move(ends.second));
}

// The common steps of a write body: time stamp, BEGIN IMMEDIATE, the
// operation, then commit only when `keep` accepts its result; otherwise the
// dropped transaction rolls back and the result is the reply.
template <class Op, class Keep>
auto write_body(reg::Registry& r, WallClock clock, Op op, Keep keep)
    -> Reply<typename std::invoke_result_t<Op, reg::Immediate&, double>::value_type> {
  // The clock is read before the transaction begins, so a clock error leaves no transaction to
  // roll back. The same stamp is handed to the whole operation.
  auto at = registry_now(clock);
  if (!at) return std::unexpected(Error::registry(at.error()));
  auto tx = r.begin_immediate();
  if (!tx) return std::unexpected(Error::registry(std::move(tx.error())));
  auto out = op(*tx, *at);
  if (!out) return std::unexpected(Error::registry(std::move(out.error())));
  // A refused result is not an error. When a finalize operation gives false, for example, is_true
  // refuses it, `tx` is dropped without a commit, and the caller still gets a successful reply
  // that holds false.
  if (keep(*out)) {
    auto committed = std::move(*tx).commit();
    if (!committed) return std::unexpected(Error::registry(std::move(committed.error())));
  }
  // Reached after a commit or a deliberate rollback; a failed commit has already replied with its
  // error, so a kept result is never reported unless it was stored.
  return std::move(*out);
}

// Both bounds are allowed values. The methods that use this test it before sending, so a bad limit
// never takes up a place in the command channel.
bool limit_ok(std::uint32_t limit) { return limit >= kMinPageLimit && limit <= kMaxPageLimit; }

// The `keep` rule for operations that answer with a bool: true commits, false rolls back.
auto is_true = [](bool b) { return b; };

// Declared ahead of its definition because doctor_integrity calls it first. The sender is taken by
// value so that the coroutine owns it while suspended and does not depend on the RegistryActor
// staying alive.
Async<std::string_view> integrity(ae::Sender<DbCommand> sender);

// The registry pages by key; callers address pages by row offset. Walks the
// first `offset` rows in full pages, then reads `limit` rows. `page_of`
// gives the registry page inside the fetched result. The next offset is
// present when the registry says more rows follow.
template <class Cursor, class Fetch, class PageOf>
auto at_offset(std::uint64_t offset, std::uint32_t limit, Fetch fetch, PageOf page_of)
    -> reg::Result<std::pair<typename std::invoke_result_t<Fetch, const std::optional<Cursor>&,
                                                           std::uint32_t>::value_type,
                             std::optional<std::uint64_t>>> {
  // An offset is a signed 64-bit quantity to the registry: a larger one is
  // refused before anything is read, never taken for the end of the listing.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(reg::Error::bad_row("page offset"));
  // An empty cursor asks the registry for the start of the listing.
  std::optional<Cursor> after;
  std::uint64_t skip = offset;
  // Skipping costs one fetch for each full page before the offset. If the largest page held 256
  // rows, an offset of 600 would be walked in steps of 256, 256 and 88, so the last step ends
  // exactly at the offset.
  while (skip > 0) {
    // The minimum is taken in 64 bits before narrowing; casting `skip` first would cut off the
    // high bits of a large offset.
    auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(skip, reg::kMaxPageLimit));
    auto r = fetch(after, step);
    if (!r) return std::unexpected(std::move(r.error()));
    // A reference into `r`, so clearing its items below changes the result that is returned.
    auto& page = page_of(*r);
    // This also covers an offset equal to the number of rows. With 10 rows and offset 10, the step
    // reads all ten and gets no cursor, so the answer is an empty page without a next offset.
    // Fields of the result outside the page, such as those of a preview, are kept.
    if (!page.next) {  // the listing ends before `offset`
      page.items.clear();
      return std::pair{std::move(*r), std::optional<std::uint64_t>{}};
    }
    // Counts the rows that really came back, not the rows asked for, so a short page that still
    // has a cursor keeps the position right. This relies on such a page holding at least one row
    // and no more than `step`.
    skip -= page.items.size();
    after = page.next;
  }
  // Offset 0 skips the loop and arrives here with the empty cursor.
  auto r = fetch(after, limit);
  if (!r) return std::unexpected(std::move(r.error()));
  auto& page = page_of(*r);
  std::optional<std::uint64_t> next;
  // Offset 20 with 10 rows returned gives 30. The offset is a plain row count and every call walks
  // the listing anew, so rows added or removed between two calls shift what it points at.
  if (page.next) next = offset + page.items.size();
  return std::pair{std::move(*r), next};
}

// The `page_of` for results that are themselves the page. It returns a reference, because
// at_offset may edit the page in place.
auto whole = [](auto& page) -> auto& { return page; };
// The `page_of` for previews, which carry their page next to other fields.
auto inner_page = [](auto& preview) -> auto& { return preview.page; };

// One workspace's listing `read` (a Registry member keyed by name) at a row
// offset, as at_offset reads it; a registry failure is the reply's error.
template <class Read, class PageOf>
auto workspace_at_offset(reg::Registry& r, const std::string& workspace, std::uint64_t offset, std::uint32_t limit,
                         Read read, PageOf page_of) {
  // The cursor is a string here because these listings are keyed by name.
  auto got = at_offset<std::string>(
      offset, limit,
      [&](const std::optional<std::string>& after, std::uint32_t n) {
        // `read` is a pointer to a Registry member, so std::invoke calls it on `r`. Holding
        // references in this lambda is fine, as at_offset calls it before returning.
        return std::invoke(read, r, workspace, after, n);
      },
      page_of);
  using Got = typename decltype(got)::value_type;
  // Both returns must spell out the same Reply type, since the return type is deduced; the alias
  // takes it from the value at_offset produced.
  if (!got) return Reply<Got>(std::unexpected(Error::registry(std::move(got.error()))));
  return Reply<Got>(std::move(*got));
}

// A workspace's collection preview at a row offset: `read` is the
// registry's preview, `diagnose` gives its diagnostic form, and the offset
// of the next page stands in for the registry's own cursor.
template <class Page, class Read, class Diagnose>
Async<Reply<Page>> collection_preview(ae::Sender<DbCommand> sender, DbOp op, std::string workspace,
                                      std::uint64_t offset, std::uint32_t limit, Read read, Diagnose diagnose) {
  // The workspace is moved into the body while `read` and `diagnose` are copied; both are plain
  // function pointers at the call sites below.
  return call<Page>(
      std::move(sender), op,
      [workspace = std::move(workspace), offset, limit, read, diagnose](reg::Registry& r, BodyEnv&) -> Reply<Page> {
        // The error is already in reply form here, so it is passed on without another
        // Error::registry wrapper.
        auto got = workspace_at_offset(r, workspace, offset, limit, read, inner_page);
        if (!got) return std::unexpected(std::move(got.error()));
        // Converts the registry's preview first and attaches the offset computed by at_offset
        // beside it.
        Page out{diagnose(got->first), got->second};
        // The diagnostic form may still carry the registry's key cursor. It is cleared so that a
        // caller has just one way to ask for the next page, the row offset.
        out.page.next.reset();
        return out;
      });
}

// Runs one service-records function as a record body.
template <class F>
Async<Reply<void>> record(ae::Sender<DbCommand> sender, DbOp op, F f) {
  // `f` is moved along and never copied, which lets a record body own move-only state such as a
  // boxed execution. `lift` turns the registry's result into a reply.
  return call<void>(std::move(sender), op, [f = std::move(f)](reg::Registry& r, BodyEnv& env) mutable -> Reply<void> {
    return lift(f(r, env));
  });
}

// Runs one record of an app-task session: `f` records job `job_id`'s
// session in this daemon's life with `text`, its container or its outcome.
template <class F>
Async<Reply<void>> session_record(ae::Sender<DbCommand> sender, DbOp op, F f, std::uint64_t job_id,
                                  std::string text) {
  // The daemon's life comes from the body's environment and not from the caller. Beginning and
  // finishing the same job therefore build the same session id as long as both run under the same
  // life.
  return record(std::move(sender), op, [f, job_id, text = std::move(text)](reg::Registry& r, BodyEnv& env) {
    return f(r, env.life, job_id, text, env.clock);
  });
}

}  // namespace

// Creates both ends of the command channel with kChannelCapacity. The actor keeps the sending end;
// the caller must have the receiving end served, because every reply comes from a body run there.
std::pair<RegistryActor, ae::Receiver<DbCommand>> registry_channel() {
  auto ends = ae::channel<DbCommand>(registry_actor::kChannelCapacity);
  return {RegistryActor(std::move(ends.first)), std::move(ends.second)};
}

namespace {

// Takes the status by value so that the registry id can be moved out of it.
Status status_reply(vorn_registry::RegistryStatus s) {
  return Status{std::move(s.registry_id), s.schema_version, s.resources, s.leases, s.sessions,
                s.reconciliation_required};
}

}  // namespace

Async<Reply<Status>> RegistryActor::status() const {
  // Captures nothing, as the answer depends on the registry alone.
  return call<Status>(sender_, DbOp::Status, [](reg::Registry& r, BodyEnv&) -> Reply<Status> {
    auto s = r.status();
    if (!s) return std::unexpected(Error::registry(std::move(s.error())));
    return status_reply(std::move(*s));
  });
}

Async<std::string_view> RegistryActor::doctor_integrity() const { return integrity(sender_); }

namespace {

// Answers with one of four fixed texts and never with an error. Ready and failed come from the
// check itself, unavailable means that the command could not be sent or its reply end was dropped,
// and deadline means that no answer came within kDoctorIntegrityWait.
Async<std::string_view> integrity(ae::Sender<DbCommand> sender) {
  auto ends = ae::oneshot_channel<std::string_view>();
  DbCommand command{DbCommand::Run{DbOp::DoctorIntegrity,
                                   [reply = std::move(ends.first)](reg::Registry& r, BodyEnv&) mutable {
                                     // A registry error is reduced to kIntegrityFailed; its detail
                                     // goes no further than this body.
                                     auto checked = r.integrity_check();
                                     (void)std::move(reply).send(checked ? kIntegrityReady : kIntegrityFailed);
                                   }}};
  // Sending comes before the timed wait, so kDoctorIntegrityWait measures the time from the
  // command being accepted to its answer.
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return kIntegrityUnavailable;
  auto waiting = ends.second.recv();
  // The answer has two layers. An empty outer one means that time ran out, an empty inner one that
  // the reply end went away unused. Running out of time does not withdraw the command: its body
  // may still run, with nobody reading the reply.
  auto answer = co_await ae::timeout(kDoctorIntegrityWait, std::move(waiting));
  if (!answer) co_return kIntegrityDeadline;
  if (!*answer) co_return kIntegrityUnavailable;
  co_return **answer;
}

}  // namespace

Async<Reply<RegistryResourcePage>> RegistryActor::resources(std::uint64_t offset, std::uint32_t limit) const {
  // The limit is refused at once, without a command. The offset is checked later, inside
  // at_offset, and comes back as a registry error instead of a protocol error.
  if (!limit_ok(limit)) return detail::refuse<RegistryResourcePage>(Error::protocol(kInvalidPageLimit));
  auto body = [offset, limit](reg::Registry& r, BodyEnv&) -> Reply<RegistryResourcePage> {
    // Capturing `r` by reference is sound because the fetches happen while the body runs.
    auto got = at_offset<std::string>(
        offset, limit, [&](const std::optional<std::string>& after, std::uint32_t n) { return r.resources(after, n); },
        whole);
    if (!got) return std::unexpected(Error::registry(std::move(got.error())));
    RegistryResourcePage out;
    // Rows keep the registry's order, which the row offsets depend on.
    for (const auto& row : got->first.items) out.resources.push_back(diagnostics::resource_diagnostic(row));
    out.next = got->second;
    return out;
  };
  return call<RegistryResourcePage>(sender_, DbOp::Resources, std::move(body));
}

// Works as resources() does, but this listing's cursor is a 64-bit integer instead of a name.
Async<Reply<SetupEnsureEventPage>> RegistryActor::setup_ensure_events(std::uint64_t offset,
                                                                      std::uint32_t limit) const {
  if (!limit_ok(limit)) return detail::refuse<SetupEnsureEventPage>(Error::protocol(kInvalidPageLimit));
  auto body = [offset, limit](reg::Registry& r, BodyEnv&) -> Reply<SetupEnsureEventPage> {
    auto got = at_offset<std::int64_t>(
        offset, limit,
        [&](const std::optional<std::int64_t>& before, std::uint32_t n) { return r.setup_ensure_events(before, n); },
        whole);
    if (!got) return std::unexpected(Error::registry(std::move(got.error())));
    SetupEnsureEventPage out;
    // The wire id is unsigned, so a negative registry id is reported as 0. A bare cast would turn
    // -1 into 18446744073709551615.
    for (const auto& e : got->first.items)
      out.events.push_back(wire::SetupEnsureEvent{e.id < 0 ? 0 : static_cast<std::uint64_t>(e.id), e.at, e.kind,
                                                  e.detail});
    out.next = got->second;
    return out;
  };
  return call<SetupEnsureEventPage>(sender_, DbOp::SetupEnsureEvents, std::move(body));
}

Async<Reply<SetupGcPreviewPage>> RegistryActor::setup_gc_preview(std::string workspace, std::uint64_t offset,
                                                                 std::uint32_t limit) const {
  // The registry member and the diagnostic function are what select this listing; paging and error
  // handling are shared with manifest_volume_gc_preview.
  return collection_preview<SetupGcPreviewPage>(sender_, DbOp::SetupGcPreview, std::move(workspace), offset, limit,
                                                &reg::Registry::setup_gc_preview,
                                                diagnostics::setup_gc_preview_diagnostic);
}

Async<Reply<ManifestVolumeGcPreviewPage>> RegistryActor::manifest_volume_gc_preview(std::string workspace,
                                                                                   std::uint64_t offset,
                                                                                   std::uint32_t limit) const {
  // Replies with the same page type as manifest_volume_release_preview, so DbOp and the method
  // called are what tell the two apart.
  return collection_preview<ManifestVolumeGcPreviewPage>(sender_, DbOp::ManifestVolumeGcPreview, std::move(workspace),
                                                         offset, limit, &reg::Registry::manifest_volume_gc_preview,
                                                         diagnostics::manifest_volume_gc_preview_diagnostic);
}

Async<Reply<ManifestVolumeGcPreviewPage>> RegistryActor::manifest_volume_release_preview(
    std::string workspace, std::uint64_t offset, std::uint32_t limit) const {
  return call<ManifestVolumeGcPreviewPage>(
      sender_, DbOp::ManifestVolumeReleasePreview,
      [workspace = std::move(workspace), offset, limit](reg::Registry& r,
                                                        BodyEnv&) -> Reply<ManifestVolumeGcPreviewPage> {
        // The registry gives a bare page here, not a preview with a page inside, so
        // collection_preview does not fit and the body uses `whole`.
        auto got =
            workspace_at_offset(r, workspace, offset, limit, &reg::Registry::manifest_volume_release_preview, whole);
        if (!got) return std::unexpected(std::move(got.error()));
        // The release preview protects nothing by policy: its counts stay zero.
        ManifestVolumeGcPreviewPage out;
        // Just the candidates are filled in. `out.page.next` stays empty, as in the other
        // previews, and the next offset goes into `out.next`.
        for (const auto& c : got->first.items)
          out.page.candidates.push_back(diagnostics::manifest_volume_release_diagnostic(c));
        out.next = got->second;
        return out;
      });
}

Async<Reply<SetupReconcilePreview>> RegistryActor::setup_reconcile_preview(std::string workspace,
                                                                          std::uint64_t offset,
                                                                          std::uint32_t limit) const {
  // Pages the workspace's containers and adds to each one the image generations of the workspace
  // and the answer whether its record could be repaired as missing. All of these reads happen in
  // one body.
  return call<SetupReconcilePreview>(
      sender_, DbOp::SetupReconcilePreview,
      [workspace = std::move(workspace), offset, limit](reg::Registry& r,
                                                        BodyEnv&) -> Reply<SetupReconcilePreview> {
        auto containers =
            workspace_at_offset(r, workspace, offset, limit, &reg::Registry::setup_reconcile_containers, whole);
        if (!containers) return std::unexpected(std::move(containers.error()));
        // The images are read in one call, without the offset and limit, because every candidate
        // on any page is shown against the same list.
        auto images = r.setup_reconcile_images(workspace);
        if (!images) return std::unexpected(Error::registry(std::move(images.error())));
        std::vector<std::string> generations;
        for (const auto& row : images->items) generations.push_back(row.generation);
        SetupReconcilePreview out;
        out.next = containers->second;
        for (const auto& row : containers->first.items) {
          // One registry query for each container on the page: a page of 50 rows makes 50 of them.
          // The first failure ends the whole preview, so a reply never holds a partly checked
          // page.
          auto repair = r.setup_missing_repair_candidate(workspace, row.id, row.name, row.generation);
          if (!repair) return std::unexpected(Error::registry(std::move(repair.error())));
          out.candidates.push_back(
              diagnostics::SetupReconcileCandidate{row.id, row.name, row.generation, row.generation, generations, *repair});
        }
        return out;
      });
}

// Asks for one object what setup_reconcile_preview asks for each row. It changes nothing, and a
// true answer binds nobody: repair_missing_setup_container is given the same identity again and
// may still find that it is not a candidate.
Async<Reply<bool>> RegistryActor::setup_missing_repair_candidate(ManagedObject o) const {
  return call<bool>(sender_, DbOp::SetupMissingRepairCandidate, [o = std::move(o)](reg::Registry& r, BodyEnv&) {
    return lift(r.setup_missing_repair_candidate(o.workspace, o.id, o.name, o.generation));
  });
}

Async<Reply<std::optional<reg::SetupMissingRepairOutcome>>> RegistryActor::repair_missing_setup_container(
    ManagedObject o) const {
  using Out = std::optional<reg::SetupMissingRepairOutcome>;
  return call<Out>(sender_, DbOp::RepairMissingSetupContainer,
                   [o = std::move(o)](reg::Registry& r, BodyEnv& env) -> Reply<Out> {
                     // The operation captures by reference, which holds because write_body calls
                     // it before returning. Only Repaired is committed; with any other outcome the
                     // transaction is rolled back.
                     auto done = write_body(
                         r, env.clock,
                         [&](reg::Immediate& tx, double at) {
                           return tx.repair_missing_setup_container(o.workspace, o.id, at, o.name, o.generation);
                         },
                         [](reg::SetupMissingRepairOutcome out) {
                           return out == reg::SetupMissingRepairOutcome::Repaired;
                         });
                     if (!done) return std::unexpected(std::move(done.error()));
                     // NotCandidate becomes an empty optional, so the caller can tell three cases
                     // apart: an error, an object that did not qualify, and an outcome for one
                     // that did. An outcome other than Repaired is still reported although nothing
                     // was stored.
                     if (*done == reg::SetupMissingRepairOutcome::NotCandidate) return Out{};
                     return Out{*done};
                   });
}

// True as soon as the registry gives back a row for this kind and name. The row's state and id are
// not looked at, in contrast to volume_intents_on_record, which tests both.
Async<Reply<bool>> RegistryActor::recorded(reg::ResourceKind kind, std::string name) const {
  return call<bool>(sender_, DbOp::Recorded, [kind, name = std::move(name)](reg::Registry& r, BodyEnv&) -> Reply<bool> {
    auto row = r.resource_by_kind_name(kind, name);
    if (!row) return std::unexpected(Error::registry(std::move(row.error())));
    return row->has_value();
  });
}

Async<Reply<std::optional<reg::SetupGcCandidate>>> RegistryActor::setup_gc_candidate(ManagedObject o) const {
  // A read meant to be followed by finalize_setup_gc with the same object; that call hands the
  // identity over again inside its own transaction and can still answer false.
  return call<std::optional<reg::SetupGcCandidate>>(sender_, DbOp::SetupGcCandidate,
                                                    [o = std::move(o)](reg::Registry& r, BodyEnv&) {
                                                      return lift(r.setup_gc_candidate(o.workspace, o.id, o.name,
                                                                                       o.generation));
                                                    });
}

Async<Reply<bool>> RegistryActor::finalize_setup_gc(ManagedObject o, bool missing) const {
  return call<bool>(sender_, DbOp::FinalizeSetupGc, [o = std::move(o), missing](reg::Registry& r, BodyEnv& env) {
    // `missing` changes nothing but the event kind. Both choices are string literals, so the view
    // stays valid for the whole body.
    std::string_view kind = missing ? "setup.gc.reconciled_missing" : "setup.gc.removed";
    return write_body(
        r, env.clock,
        [&](reg::Immediate& tx, double at) {
          return tx.finalize_setup_gc_candidate(o.workspace, o.id, at, o.name, o.generation, kind);
        },
        is_true);
  });
}

Async<Reply<std::optional<reg::ManifestVolumeGcCandidate>>> RegistryActor::manifest_volume_gc_candidate(
    ManagedObject o) const {
  // The optional passes through `lift` unchanged, so an empty one is a successful answer and not
  // an error.
  return call<std::optional<reg::ManifestVolumeGcCandidate>>(
      sender_, DbOp::ManifestVolumeGcCandidate, [o = std::move(o)](reg::Registry& r, BodyEnv&) {
        return lift(r.manifest_volume_gc_candidate(o.workspace, o.id, o.name, o.generation));
      });
}

Async<Reply<std::optional<reg::ManifestVolumeGcCandidate>>> RegistryActor::manifest_volume_release_candidate(
    ManagedObject o) const {
  // Has its own registry query, separate from the collection one, and pairs with
  // finalize_manifest_volume_release.
  return call<std::optional<reg::ManifestVolumeGcCandidate>>(
      sender_, DbOp::ManifestVolumeReleaseCandidate, [o = std::move(o)](reg::Registry& r, BodyEnv&) {
        return lift(r.manifest_volume_release_candidate(o.workspace, o.id, o.name, o.generation));
      });
}

Async<Reply<bool>> RegistryActor::finalize_manifest_volume_gc(ManagedObject o, bool missing) const {
  return call<bool>(sender_, DbOp::FinalizeManifestVolumeGc,
                    [o = std::move(o), missing](reg::Registry& r, BodyEnv& env) {
                      // Kinds of their own keep volume collection apart from setup collection and
                      // from volume release in what is recorded.
                      std::string_view kind =
                          missing ? "manifest.volume_gc.reconciled_missing" : "manifest.volume_gc.removed";
                      return write_body(
                          r, env.clock,
                          [&](reg::Immediate& tx, double at) {
                            return tx.finalize_manifest_volume_gc_candidate(o.workspace, o.id, at, o.name,
                                                                            o.generation, kind);
                          },
                          is_true);
                    });
}

Async<Reply<bool>> RegistryActor::finalize_manifest_volume_release(ManagedObject o, bool missing) const {
  return call<bool>(sender_, DbOp::FinalizeManifestVolumeRelease,
                    [o = std::move(o), missing](reg::Registry& r, BodyEnv& env) {
                      std::string_view kind = missing ? "manifest.volume_release.reconciled_missing"
                                                      : "manifest.volume_release.removed";
                      // As in the other finalize methods, false means that the transaction was
                      // rolled back and nothing changed.
                      return write_body(
                          r, env.clock,
                          [&](reg::Immediate& tx, double at) {
                            return tx.finalize_manifest_volume_release_candidate(o.workspace, o.id, at, o.name,
                                                                                 o.generation, kind);
                          },
                          is_true);
                    });
}

Async<Reply<bool>> RegistryActor::confirm_setup_retired_stopped(ManagedObject o) const {
  return call<bool>(sender_, DbOp::ConfirmSetupRetiredStopped, [o = std::move(o)](reg::Registry& r, BodyEnv& env) {
    // The reply is the registry's own answer: true was committed, false left the registry as it
    // was.
    return write_body(
        r, env.clock,
        [&](reg::Immediate& tx, double at) {
          return tx.confirm_setup_retired_container_stopped(o.workspace, o.id, at, o.name, o.generation);
        },
        is_true);
  });
}

Async<Reply<reg::SetupDoneResult>> RegistryActor::complete_setup_workspace(std::string workspace) const {
  return call<reg::SetupDoneResult>(
      sender_, DbOp::CompleteSetupWorkspace, [workspace = std::move(workspace)](reg::Registry& r, BodyEnv& env) {
        // Commits only if at least one use was completed. With `uses_completed` at 0 there is
        // nothing worth storing, so the transaction is dropped, yet the caller still receives the
        // result and can read the zero.
        return write_body(
            r, env.clock, [&](reg::Immediate& tx, double at) { return tx.complete_setup_workspace(workspace, at); },
            [](const reg::SetupDoneResult& d) { return d.uses_completed > 0; });
      });
}

Async<Reply<void>> RegistryActor::append_setup_ensure_events(std::vector<EventEntry> events) const {
  // The whole batch travels in one command, so it is stored as a unit and in the order given. An
  // empty batch succeeds without a transaction.
  return record(sender_, DbOp::AppendSetupEnsureEvents, [events = std::move(events)](reg::Registry& r, BodyEnv& env) {
    return registry_records::append_setup_ensure_events(r, events, env.clock);
  });
}

Async<Reply<void>> RegistryActor::append_manifest_recovery_events(std::vector<EventEntry> events) const {
  // Each entry must pass a check of kind and size here. One refused entry fails the reply, and
  // none of the batch is stored.
  return record(sender_, DbOp::AppendManifestRecoveryEvents,
                [events = std::move(events)](reg::Registry& r, BodyEnv& env) {
                  return registry_records::append_manifest_recovery_events(r, events, env.clock);
                });
}

Async<Reply<void>> RegistryActor::record_setup_ensure(std::uint64_t job_id,
                                                      executors::SetupEnsureExecution execution) const {
  // The execution travels boxed: it is large beside the other commands.
  auto boxed = std::make_unique<executors::SetupEnsureExecution>(std::move(execution));
  // The body owns the box and lends the execution by reference; the memory is released together
  // with the body.
  return record(sender_, DbOp::RecordSetupEnsure,
                [job_id, e = std::move(boxed)](reg::Registry& r, BodyEnv& env) {
                  return registry_records::record_setup_ensure(r, job_id, *e, env.clock);
                });
}

Async<Reply<void>> RegistryActor::record_manifest_ensure(std::uint64_t job_id,
                                                         executors::SetupEnsureExecution execution,
                                                         executors::ManifestRecoveryContract contract) const {
  // Boxed for the same reason as in record_setup_ensure. The contract is moved into the body
  // directly and must describe this execution, or the call fails before writing.
  auto boxed = std::make_unique<executors::SetupEnsureExecution>(std::move(execution));
  return record(sender_, DbOp::RecordManifestEnsure,
                [job_id, e = std::move(boxed), c = std::move(contract)](reg::Registry& r, BodyEnv& env) {
                  return registry_records::record_manifest_ensure(r, job_id, *e, c, env.clock);
                });
}

Async<Reply<std::vector<std::string>>> RegistryActor::manifest_recovery_contracts() const {
  return call<std::vector<std::string>>(sender_, DbOp::ManifestRecoveryContracts, [](reg::Registry& r, BodyEnv&) {
    // kRecoveryContractLimit is handed to the registry with the query, and the reply carries no
    // cursor for asking further.
    return lift(r.manifest_recovery_contract_details(kRecoveryContractLimit));
  });
}

Async<Reply<bool>> RegistryActor::manifest_autostart_intent_disabled(std::string detail) const {
  // Takes the detail text ready made, whereas manifest_recovery_authorized builds it from a
  // contract.
  return call<bool>(sender_, DbOp::ManifestAutostartIntentDisabled,
                    [detail = std::move(detail)](reg::Registry& r, BodyEnv&) {
                      return lift(r.manifest_autostart_intent_disabled(detail));
                    });
}

Async<Reply<bool>> RegistryActor::manifest_recovery_authorized(executors::ManifestRecoveryContract contract) const {
  return call<bool>(sender_, DbOp::ManifestRecoveryAuthorized,
                    [c = std::move(contract)](reg::Registry& r, BodyEnv&) {
                      // Built by the same function that record_manifest_ensure uses when it stores
                      // the intent event, so the question and the record use the same text. A
                      // change to that format has to consider details already stored.
                      auto detail = registry_records::manifest_autostart_intent_detail(c);
                      return lift(r.manifest_recovery_container_active(c.resource_id, c.name, c.stack, c.generation,
                                                                       c.workspace, detail));
                    });
}

Async<Reply<void>> RegistryActor::put_manifest_volume_intents(
    std::vector<executors::ManifestVolumeResource> volumes) const {
  // Needs no clock, since an intent carries no time. Intents put here are deleted by name in
  // record_manifest_ensure, once the volume has its row, or by settle_volume_intent.
  return record(sender_, DbOp::PutManifestVolumeIntents,
                [volumes = std::move(volumes)](reg::Registry& r, BodyEnv&) {
                  return registry_records::put_manifest_volume_intents(r, volumes);
                });
}

Async<Reply<void>> RegistryActor::record_setup_image(executors::SetupEnsureImageResource image) const {
  // Records just the image row and its use. Unlike record_setup_ensure it adds no event and
  // retires no earlier generation.
  return record(sender_, DbOp::RecordSetupImage, [image = std::move(image)](reg::Registry& r, BodyEnv& env) {
    return registry_records::record_setup_image(r, image, env.clock);
  });
}

Async<Reply<void>> RegistryActor::record_setup_container(executors::SetupEnsureResource container) const {
  // The container counterpart of record_setup_image; earlier container generations stay as they
  // are.
  return record(sender_, DbOp::RecordSetupContainer, [c = std::move(container)](reg::Registry& r, BodyEnv& env) {
    return registry_records::record_setup_container(r, c, env.clock);
  });
}

Async<Reply<void>> RegistryActor::record_manifest_volume(executors::ManifestVolumeResource volume) const {
  // Leaves the volume's creation intent in place; removing it is a separate step.
  return record(sender_, DbOp::RecordManifestVolume, [v = std::move(volume)](reg::Registry& r, BodyEnv& env) {
    return registry_records::record_manifest_volume(r, v, env.clock);
  });
}

// Walks all creation intents, up to kSettledIntentLimit, and marks each with whether its volume
// already has a proper row. It only reads; settle_volume_intent does the removal.
Async<Reply<std::vector<VolumeIntentOnRecord>>> RegistryActor::volume_intents_on_record() const {
  return call<std::vector<VolumeIntentOnRecord>>(
      sender_, DbOp::VolumeIntentsOnRecord, [](reg::Registry& r, BodyEnv&) -> Reply<std::vector<VolumeIntentOnRecord>> {
        std::vector<VolumeIntentOnRecord> out;
        std::optional<std::string> after;
        do {
          // 256 is the number of rows per fetch and does not bound the result.
          auto page = r.volume_creation_intents(after, 256);
          if (!page) return std::unexpected(Error::registry(std::move(page.error())));
          for (auto& intent : page->items) {
            // Tested before the lookup, so no query is spent on an intent that would not be
            // returned. The list gathered so far is a successful reply.
            if (out.size() >= kSettledIntentLimit) return out;
            auto row = r.resource_by_kind_name(reg::ResourceKind::Volume, intent.name);
            if (!row) return std::unexpected(Error::registry(std::move(row.error())));
            // A volume named `data` counts as recorded only if its row has the id
            // `manifest-volume:data` and is active; a row of that name with another id or state
            // does not. This has to be worked out before the intent is moved into the list below.
            const bool recorded = *row && (*row)->id == "manifest-volume:" + intent.name &&
                                  (*row)->state == reg::ResourceState::Active;
            out.push_back(VolumeIntentOnRecord{std::move(intent), recorded});
          }
          // An empty cursor marks the last page and ends the loop.
          after = page->next;
        } while (after);
        return out;
      });
}

Async<Reply<void>> RegistryActor::settle_volume_intent(vorn_registry::VolumeCreationIntent intent) const {
  // The intent's name is all that the deletion uses.
  return record(sender_, DbOp::SettleVolumeIntent, [i = std::move(intent)](reg::Registry& r, BodyEnv&) {
    return registry_records::settle_volume_intent(r, i);
  });
}

Async<Reply<void>> RegistryActor::record_setup_adoption(executors::SetupEnsureExecution execution) const {
  auto boxed = std::make_unique<executors::SetupEnsureExecution>(std::move(execution));
  // Adoption fails with a conflict when the container or image is already on record with a
  // different identity, and then nothing is written.
  return record(sender_, DbOp::RecordSetupAdoption, [e = std::move(boxed)](reg::Registry& r, BodyEnv& env) {
    return registry_records::record_setup_adoption(r, *e, env.clock);
  });
}

Async<Reply<void>> RegistryActor::begin_setup_app_task_session(std::uint64_t job_id, std::string container) const {
  // Here the text is the container. The job id must be given again to
  // finish_setup_app_task_session, as it is part of the session's id.
  return session_record(sender_, DbOp::BeginSetupAppTaskSession, registry_records::record_setup_app_task_session,
                        job_id, std::move(container));
}

Async<Reply<void>> RegistryActor::begin_manifest_app_task_session(std::uint64_t job_id,
                                                                  std::string container) const {
  // Uses the manifest prefix, so a setup job and a manifest job with the same number get separate
  // sessions.
  return session_record(sender_, DbOp::BeginManifestAppTaskSession,
                        registry_records::record_manifest_app_task_session, job_id, std::move(container));
}

Async<Reply<void>> RegistryActor::finish_setup_app_task_session(std::uint64_t job_id, std::string outcome) const {
  // Here the text is the outcome. kUncertainOutcome keeps the session on record; any other text
  // removes it.
  return session_record(sender_, DbOp::FinishSetupAppTaskSession, registry_records::finish_setup_app_task_session,
                        job_id, std::move(outcome));
}

Async<Reply<void>> RegistryActor::finish_manifest_app_task_session(std::uint64_t job_id,
                                                                   std::string outcome) const {
  // Must be paired with begin_manifest_app_task_session; the setup variant would look for an id
  // with another prefix.
  return session_record(sender_, DbOp::FinishManifestAppTaskSession,
                        registry_records::finish_manifest_app_task_session, job_id, std::move(outcome));
}

namespace {

// Owns its copy of the sender, so the actor object may go away during the wait. The wait for the
// acknowledgement has no time limit.
Async<void> stop_actor(ae::Sender<DbCommand> sender) {
  auto ends = ae::oneshot_channel<std::monostate>();
  DbCommand command{DbCommand::Stop{std::move(ends.first)}};
  auto sent = co_await sender.send(std::move(command));
  // A failed send means that no one receives commands any more, so there is nothing left to stop.
  if (!sent) co_return;
  // An acknowledgement and a dropped reply end are treated alike, since both end the wait.
  auto ack = co_await ends.second.recv();
  (void)ack;
}

}  // namespace

Async<void> RegistryActor::stop() const { return stop_actor(sender_); }

}  // namespace vorn_service::registry_api
