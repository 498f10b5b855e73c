#pragma once
// The desktop widget as the CI runtime keeps it: the widget's state and
// settings, each under a lock of its own, and the widget's automatic start
// through the per-user service manager. Both locks are taken after the
// runtime lock and never the other way round; neither is held across a wait.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vorn_service/ci/config.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/runtime.hpp"
#include "vorn_service/ci/widget.hpp"

namespace vorn_service::ci::runtime {

class WidgetKeeper {
 public:
  [[nodiscard]] reply::WidgetPresence presence() const;
  void configure(config::WidgetConfig settings);
  [[nodiscard]] reply::WidgetReply hello(std::uint32_t pid, const std::string& session, bool explicit_start);
  [[nodiscard]] reply::WidgetReply poll(std::uint32_t pid);
  [[nodiscard]] reply::WidgetReply dismiss(const std::string& session);
  [[nodiscard]] CiResult<reply::WidgetReply> command(wire::WidgetCommand command);
  // Starts the widget program in the background unless the settings, the
  // throttle, a connected widget or a dismissal say no. The caller has
  // checked that the dashboard serves.
  void maybe_launch(bool activity);

 private:
  mutable std::mutex widget_lock_;
  widget::WidgetState widget_;
  mutable std::mutex settings_lock_;
  config::WidgetConfig settings_;
  std::shared_ptr<std::atomic<bool>> launch_warned_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vorn_service::ci::runtime
