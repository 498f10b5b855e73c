#pragma once
// What every clone of the CI runtime shares.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dashboard_cell.hpp"
#include "run_queue.hpp"
#include "vorn_service/ci/runtime.hpp"
#include "vorn_service/ci/spare_keeper.hpp"
#include "widget_keeper.hpp"

namespace vorn_service::ci::runtime {

struct CiRuntime::Inner {
  Inner(std::filesystem::path dir, store::Store store, ae::Sender<Wake> wake_sender,
        std::optional<registry_api::RegistryActor> actor, std::shared_ptr<const engine::ActEngineBackend> engine,
        std::shared_ptr<SpareSource> spare_source)
      : state_dir(std::move(dir)),
        writer(std::move(store)),
        queue(std::move(wake_sender)),
        registry(std::move(actor)),
        backend(std::move(engine)),
        spares(std::move(spare_source)) {}

  // The CI cache volume's size from the engine backend.
  Async<CiResult<reply::CacheUsage>> cache_usage() const;
  // Writes the scheduler's current limit and drained flag; blocking.
  void save_settings();

  std::filesystem::path state_dir;
  store::RecordWriter writer;
  RunQueue queue;
  std::optional<registry_api::RegistryActor> registry;
  std::shared_ptr<const engine::ActEngineBackend> backend;
  std::shared_ptr<SpareSource> spares;  // none: no run is offered a spare
  // The runtime's own spare keeper, which `spares` then is; none when the
  // runtime was given another source.
  std::shared_ptr<spare::SpareKeeper> keeper;
  events::Feed feed;
  DashboardCell dashboard;
  WidgetKeeper widget;
  std::mutex settings_write_lock;  // orders the writes of settings.json
};

// Awaits work started on the blocking pool; a failure of the pool is
// "internal" "blocking task failed".
template <class R>
Async<CiResult<R>> pooled(ae::Task<R> task) {
  auto done = co_await task.join();
  if (!done) co_return std::unexpected(store::blocking_failed());
  if constexpr (std::is_void_v<R>) co_return CiResult<void>{};
  else co_return std::move(*done);
}

}  // namespace vorn_service::ci::runtime
