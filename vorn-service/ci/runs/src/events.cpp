/*
 * Condenses a run record into the event that the feed sends, with job counts in place of the job
 * tree, and renders events as JSON.
 */
#include "vorn_service/ci/events.hpp"

namespace vorn_service::ci::events {

RunEvent run_event_of(const wire::RunRecord& record) {
  return RunEvent{RunEvent::Run{record.id, record.state, record.conclusion, record.log_records,
                                reply::job_counts(record.tree), record.actor, record.workspace}};
}

std::string event_text(const RunEvent& event) {
  // A failed serialization gives an empty string.
  auto text = reply::to_json(event);
  return text ? std::move(*text) : std::string();
}

void Feed::publish(const wire::RunRecord& record) const {
  (void)sender_.send(run_event_of(record));  // no watcher: the event is dropped
}

}  // namespace vorn_service::ci::events
