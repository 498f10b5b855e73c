#pragma once
// The run event feed: a broadcast of small notices that a CI run changed, for
// every open dashboard and widget page. It keeps no history; a watcher sees
// what was published after it subscribed, and one that falls more than the
// capacity behind is told how many it missed (and refetches). Publishing
// never blocks, never fails and never waits for a watcher.

#include <cstddef>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::events {

using reply::RunEvent;

// Events held for watchers that have not read them yet.
inline constexpr std::size_t kFeedCapacity = 1024;

using Receiver = hosket_api::async_engine::broadcast::BroadcastReceiver<RunEvent>;

// The notice of one run as its record now stands: identity, state,
// conclusion, log line count, job counts, actor and workspace.
[[nodiscard]] RunEvent run_event_of(const wire::RunRecord& record);

// The event's compact JSON text, tag first; empty when it cannot be written.
[[nodiscard]] std::string event_text(const RunEvent& event);

class Feed {
 public:
  Feed() : sender_(kFeedCapacity) {}
  // Sends the record's event to every current watcher; with none it is
  // dropped, and a later subscriber never sees it.
  void publish(const wire::RunRecord& record) const;
  // A watcher of every event published from now on.
  [[nodiscard]] Receiver subscribe() const { return sender_.subscribe(); }

 private:
  hosket_api::async_engine::broadcast::BroadcastSender<RunEvent> sender_;
};

}  // namespace vorn_service::ci::events
