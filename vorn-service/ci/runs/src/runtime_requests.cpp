// Request handling: the per-operation glue of every CI request, submission
// and retry with their preparation, admission (placement, queueing or
// coalescing) and the report.

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "hosket_api/hash.hpp"
#include "hosket_api/platform/fs.hpp"
#include "hosket_api/random.hpp"
#include "vorn_service/ci/literal.hpp"
#include "vorn_service/ci/pins.hpp"
#include "vorn_service/ci/workflow.hpp"
#include "runtime_inner.hpp"

namespace vorn_service::ci::runtime {
namespace {

using Json = nlohmann::json;

// The reply record as a JSON value.
template <class T>
CiResult<Json> wired(CiResult<T> result) {
  // An error passes through unchanged; a value becomes JSON, and an exception thrown on the way
  // becomes an internal error instead of leaving the calling coroutine.
  if (!result) return std::unexpected(std::move(result.error()));
  try {
    return reply::to_value(*result);
  } catch (const std::exception& e) {
    return std::unexpected(CiError::internal(e.what()));
  }
}

// An entry that is a directory itself, not a link to one.
bool directory_itself(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link to a directory gives false. A failed
  // call also gives false, before st is read.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string act_version() { return std::string(kActVersion); }
// The pinned runner image act runs every step in; none without pins.
std::string runner_image() {
  auto pinned = pins::runner_image();
  return pinned ? std::string(pinned->reference) : std::string();
}

// The page query of a logs request, its limits clamped.
store::LogQuery logs_query(const wire::CiRequest::Logs& r) {
  store::LogQuery query;
  query.job = r.job;
  query.section = r.section;
  // A request without since_seq asks for the records after 0.
  query.after = r.since_seq.value_or(0);
  query.limit = reply::logs_limit(r.limit);
  query.max_bytes = reply::logs_max_bytes(r.max_bytes);
  return query;
}

}  // namespace

Async<CiResult<std::string>> CiRuntime::handle_text(wire::CiRequest request) const {
  // A log dump asks for page after page: each is written from its records,
  // not through a generic value.
  if (auto* r = std::get_if<wire::CiRequest::Logs>(&request.value)) {
    // r points into request, which this coroutine holds by value, so it stays valid across the
    // await.
    auto page = co_await logs(r->run, logs_query(*r));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return reply::daemon_text(*page);
  }
  auto result = co_await handle(std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return reply::daemon_text(*result);
}

// Tries the request's alternatives one after another and moves the fields out of the one that
// matches. Operations that wait on disk or engines are awaited, while list, show, cancel and the
// widget calls answer directly.
Async<CiResult<Json>> CiRuntime::handle(wire::CiRequest request) const {
  using R = wire::CiRequest;
  auto& v = request.value;
  if (auto* r = std::get_if<R::Submit>(&v)) {
    auto done = co_await submit(std::move(r->request));
    co_return wired(std::move(done));
  }
  if (auto* r = std::get_if<R::List>(&v))
    co_return wired(CiResult<reply::ListReply>(list(r->workspace, r->state, reply::list_limit(r->limit))));
  if (auto* r = std::get_if<R::Show>(&v)) {
    auto found = record(r->run);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The job tree is included unless the request says otherwise.
    co_return wired(CiResult<reply::RunView>(reply::RunView::of(std::move(*found), r->tree.value_or(true))));
  }
  if (auto* r = std::get_if<R::Logs>(&v)) {
    auto done = co_await logs(r->run, logs_query(*r));
    co_return wired(std::move(done));
  }
  if (auto* r = std::get_if<R::Cancel>(&v)) co_return wired(cancel(r->run));
  if (auto* r = std::get_if<R::Retry>(&v)) {
    auto done = co_await retry(r->run, r->job);
    co_return wired(std::move(done));
  }
  if (auto* r = std::get_if<R::Report>(&v)) {
    auto done = co_await report(r->run, reply::report_tail(r->tail));
    co_return wired(std::move(done));
  }
  if (auto* r = std::get_if<R::Runners>(&v)) {
    auto done = co_await runners(r->action);
    co_return wired(std::move(done));
  }
  if (auto* r = std::get_if<R::WidgetHello>(&v))
    co_return wired(CiResult<reply::WidgetReply>(widget_hello(r->pid, r->session, r->explicit_start)));
  if (auto* r = std::get_if<R::WidgetPoll>(&v)) co_return wired(CiResult<reply::WidgetReply>(widget_poll(r->pid)));
  if (auto* r = std::get_if<R::WidgetDismiss>(&v))
    co_return wired(CiResult<reply::WidgetReply>(widget_dismiss(r->session)));
  if (auto* r = std::get_if<R::WidgetCommandOp>(&v)) co_return wired(widget_command(std::move(r->command)));
  // The last alternative is taken without a test: std::get throws if the variant holds something
  // else, so a new operation needs its own branch above this line.
  auto& grant = std::get<R::UiGrant>(v);
  auto done = co_await ui_grant(std::move(grant.path));
  co_return wired(std::move(done));
}

namespace {

// What a submission becomes before it has an id: the event's name and the
// payload's exact bytes.
struct Prepared {
  std::string event;
  // Dumped once, so the queued record is built from the same bytes that are later placed on disk.
  std::string payload;
};

CiResult<Prepared> prepare(const wire::SubmitRequest& request, const std::filesystem::path& staged) {
  // Validation comes before the disk check and the event, so neither sees a request that failed
  // it.
  if (auto valid = request.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (!directory_itself(staged / "source")) return std::unexpected(CiError::refused("staged snapshot is missing"));
  const std::string repository = provider::repository(request.origin);
  // An explicit commit takes precedence over sha in the event.
  const std::string& sha = request.commit ? *request.commit : request.sha;
  auto event = provider::github_event(request.trigger, request.mode, sha, request.branch, request.base, repository,
                                      request.pr_number.value_or(1), request.params.inputs);
  try {
    // dump throws on text that is not valid UTF-8, which the handler below reports as an internal
    // error.
    return Prepared{std::move(event.first), event.second.dump(2)};
  } catch (const std::exception& e) {
    return std::unexpected(CiError::internal(e.what()));
  }
}

}  // namespace

Async<CiResult<reply::SubmitReply>> CiRuntime::submit(wire::SubmitRequest request) const {
  const std::filesystem::path staged = store().staging(request.staging);
  // Copied because request is moved into the admission before the id is released.
  const std::string staging_id = request.staging;
  // Staging directories whose clients died while they staged go now, not
  // at the next start; those being admitted are left to their admission.
  std::vector<std::string> busy = inner_->queue.begin_admitting(request.staging);
  auto sweeping = ae::launch_blocking([s = store(), busy] { s.remove_abandoned_staging(busy); });
  (void)co_await pooled(std::move(sweeping));
  auto result = co_await admit_submission(std::move(request), staged);
  // Released after the admission has finished with the directory, whether it succeeded or failed,
  // so a sweep started by another submission in the meantime still counts it as busy.
  inner_->queue.end_admitting(staging_id);
  co_return result;
}

Async<CiResult<reply::SubmitReply>> CiRuntime::admit_submission(wire::SubmitRequest request,
                                                                std::filesystem::path staged) const {
  // A placeholder that each branch below overwrites. Failures are collected here rather than
  // returned at once, so that they all reach the removal of the staged files.
  CiResult<reply::SubmitReply> result = std::unexpected(CiError::internal("submission not prepared"));
  auto prepared = prepare(request, staged);
  if (!pins::engine_image()) {
    // Without pinned engines no run could execute: nothing is queued.
    result = std::unexpected(CiError::refused(std::string(pins::kNoEnginePins)));
  } else if (!prepared) {
    result = std::unexpected(std::move(prepared.error()));
  } else {
    auto id = co_await wire::new_uuid();
    if (!id) {
      result = std::unexpected(std::move(id.error()));
    } else {
      // The record is built while the payload is still whole; the call after it moves the payload
      // away.
      auto queued = wire::RunRecord::queued(*id, request, prepared->event, prepared->payload, act_version(),
                                            runner_image());
      result = co_await admit(std::move(queued), staged, std::move(prepared->payload));
    }
  }
  // A staging id that is not well formed is never used as a path to delete.
  if (!result && wire::valid_uuid(request.staging)) {
    // Joining an existing run counts as success and does not come here: admit has already dropped
    // that submission's files.
    auto removal = [staged] { store::remove_tree(staged); };
    auto removing = ae::launch_blocking(std::move(removal));
    (void)co_await pooled(std::move(removing));
  }
  co_return result;
}

Async<CiResult<reply::SubmitReply>> CiRuntime::retry(std::string run, std::optional<std::string> job) const {
  // As a submission is: without pinned engines the run could not execute,
  // so nothing is copied and nothing queued.
  if (!pins::engine_image()) co_return std::unexpected(CiError::refused(std::string(pins::kNoEnginePins)));
  // record() returns a copy made under the lock, so old stays usable across the awaits below even
  // if the run is pruned meanwhile.
  auto old = record(run);
  if (!old) co_return std::unexpected(std::move(old.error()));
  if (old->state != wire::RunState::Done) co_return std::unexpected(CiError::refused("the run is still in progress"));
  if (job && !wire::valid_job(*job)) co_return std::unexpected(CiError::refused("invalid job ID"));
  if (!directory_itself(store().source(run)))
    co_return std::unexpected(CiError::refused("this run's source snapshot was pruned; submit a new run"));
  // A job the run's workflow does not declare would give a run in which no
  // job runs: refused as a new submission's is, naming the jobs there are
  // (read from the run's own snapshot, which the retry runs).
  if (job) {
    auto reading = ae::launch_blocking([source = store().source(run), workflow = old->workflow] {
      return workflow::declared(source, workflow);
    });
    auto read = co_await pooled(std::move(reading));
    if (!read) co_return std::unexpected(std::move(read.error()));
    const workflow::Declared& declared = *read;
    // An empty set of declared jobs gives nothing to check against, so the job is let through.
    // With jobs build and test declared, a retry of lint is refused and both names are listed.
    if (!declared.steps.empty() && !declared.steps.contains(*job)) {
      std::string jobs;
      for (const auto& [declared_job, steps] : declared.steps) jobs += (jobs.empty() ? "" : ", ") + quote_echo(declared_job);
      co_return std::unexpected(CiError::refused(fmt::format("workflow {} declares no job {}; its jobs: {}",
                                                             quote_echo(old->workflow), quote_echo(*job), jobs)));
    }
  }
  // The one new id names both the staged copy and the retried run.
  auto id = co_await wire::new_uuid();
  if (!id) co_return std::unexpected(std::move(id.error()));
  struct Copied {
    std::filesystem::path staged;
    std::string payload;
  };
  // The task has two layers of failure: the outer result tells whether the blocking task ran, the
  // inner one whether the copy and the event could be read. Both must be tested before the copy is
  // used.
  auto copying = ae::launch_blocking([s = store(), run, staging = *id]() -> std::expected<Copied, std::string> {
    auto staged = s.stage_copy(run, staging);
    if (!staged) return std::unexpected(staged.error().text());
    auto payload = hosket_api::platform::fs::read_private_regular_file_bounded(s.event(run), kMaxEventBytes);
    if (!payload) {
      // The copy exists by now but its path would be lost with the error, so it is removed here;
      // the removal at the end of retry is not reached.
      store::remove_tree(*staged);
      return std::unexpected(payload.error().text());
    }
    return Copied{std::move(*staged), std::string(payload->begin(), payload->end())};
  });
  auto copied = co_await pooled(std::move(copying));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  if (!*copied) co_return std::unexpected(CiError::internal("cannot copy snapshot: " + copied->error()));
  auto retried = old->retry(*id, std::move(job));
  // Kept as a separate path because admit takes its own copy and the removal after a failure still
  // needs one.
  const std::filesystem::path staged = (*copied)->staged;
  auto admitted = co_await admit(std::move(retried), staged, std::move((*copied)->payload));
  if (!admitted) {
    // The copy is this retry's own: nobody else will take it over.
    auto removing = ae::launch_blocking([staged] { store::remove_tree(staged); });
    (void)co_await pooled(std::move(removing));
  }
  co_return admitted;
}

// Puts the files on disk first and asks the scheduler second, because a run may be started as soon
// as the scheduler knows it and its snapshot must be there by then. The price is that a submission
// which turns out to join another run has to have its files removed again.
Async<CiResult<reply::SubmitReply>> CiRuntime::admit(wire::RunRecord record, std::filesystem::path staged,
                                                     std::string payload) const {
  const std::string id = record.id;
  auto placing = ae::launch_blocking(
      [writer = inner_->writer, id, staged, payload = std::move(payload), record]() -> std::expected<void, std::string> {
        if (auto done = writer.store().place(id, staged, payload); !done) {
          // A placement that failed midway may have left part of the run's directory behind.
          writer.remove_run(id);
          return std::unexpected(done.error().text());
        }
        (void)writer.write(store::Save{record, 1});
        // The outcome of writing the record is ignored, so a failed write does not stop the
        // admission; the run goes on from its record in memory.
        return {};
      });
  auto placed = co_await pooled(std::move(placing));
  // Neither failure has touched the scheduler or the run table, and the staged files are left to
  // the caller to remove.
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  if (!*placed) co_return std::unexpected(CiError::internal("cannot place snapshot: " + placed->error()));

  std::optional<store::Save> joined;
  std::string holder;
  {
    // One hold of the lock covers both the scheduler's decision and the insertion, so a dispatch
    // pass cannot meet an admitted id that has no slot yet.
    auto guard = lock();
    CiState& s = inner_->queue.state();
    auto submitted = s.scheduler.submit(record.key(), id);
    if (!submitted.coalesced) {
      // The feed and the view need the record before insert moves it away.
      inner_->feed.publish(record);
      auto view = reply::RunView::of(record, false);
      // Revision 1 matches the copy already written above, so the next announced change is saved
      // as revision 2.
      s.insert(std::move(record), 1);
      // Read before the lock is released, since a dispatch pass could start the run right after
      // and change its place.
      auto position = s.scheduler.queue_position(id);
      // Released by hand because the guard would otherwise stay held through the spare keeper, the
      // kick and the widget launch.
      guard.unlock();
      if (inner_->keeper) inner_->keeper->want();
      kick();
      maybe_launch_widget(true);
      co_return reply::SubmitReply{id, false, position, std::move(view)};
    }
    holder = submitted.run;
    if (auto slot = s.runs.find(holder); slot != s.runs.end()) {
      // Counted before announce, so the published and the saved record both carry the new number.
      // If two had submitted the run, this one makes it three.
      ++slot->second.record.submitters;
      joined = announce(slot->second);
    }
  }
  // The run that was joined has a snapshot of its own, so what was placed under the unused id
  // goes. This happens outside the lock and also when the joined run's slot was not found.
  auto forgetting = ae::launch_blocking([writer = inner_->writer, id] { writer.remove_run(id); });
  (void)co_await pooled(std::move(forgetting));
  if (!joined) co_return std::unexpected(CiError::internal("coalesced run is missing"));
  // Taken before the save is moved into the writer.
  auto view = reply::RunView::of(joined->record, false);
  inner_->writer.save_detached(std::move(*joined));
  // The caller gets the id of the run it joined, not the one created for it, and no queue
  // position.
  co_return reply::SubmitReply{holder, true, std::nullopt, std::move(view)};
}

Async<CiResult<reply::RunReport>> CiRuntime::report(std::string run, std::uint64_t tail) const {
  auto found = record(run);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::optional<std::string> origin;
  // Without an attached dashboard the origin stays empty and the report is built without a base
  // address.
  if (auto ui = inner_->dashboard.current()) origin = ui->base_url();
  // The log is handled on the blocking pool, from a copy of the record, so the runtime lock is not
  // held while the report is built.
  auto building = ae::launch_blocking([log = store().log_path(run), rec = std::move(*found), origin, tail] {
    return reply::RunReport::build(rec, log, origin, tail);
  });
  co_return co_await pooled(std::move(building));
}

Async<CiResult<reply::UiGrantReply>> CiRuntime::ui_grant(std::optional<std::string> path) const {
  return inner_->dashboard.grant(std::move(path));
}

}  // namespace vorn_service::ci::runtime
