#pragma once
// The dashboard as the CI runtime holds it: filled once when it serves, read
// by the report (for the run's link), the widget's automatic start and the
// sign-in grant. Its lock is taken after the runtime lock, never the other
// way round.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/runtime.hpp"

namespace vorn_service::ci::runtime {

class DashboardCell {
 public:
  // Fills the cell once; a later handle is dropped.
  void attach(std::shared_ptr<Dashboard> dashboard);
  // The dashboard once it serves; none before, or when it is disabled.
  [[nodiscard]] std::shared_ptr<Dashboard> current() const;
  // A single-use sign-in link to the local dashboard path `path` ("/" when
  // none), or the refusal.
  Async<CiResult<reply::UiGrantReply>> grant(std::optional<std::string> path) const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<Dashboard> ui_;
};

}  // namespace vorn_service::ci::runtime
