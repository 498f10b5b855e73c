#pragma once
// Whether an object that a job's request names belongs to the job's run.
// The engine itself is asked, on a connection of its own, what a name or id
// stands for: a container, network or volume is the run's when it carries
// the run label with the run's id; an exec when its container is; an image
// when it carries the run label. The answer gives the object's id, so that
// the request the engine then receives names exactly the object that was
// checked.
//
// These rules keep the job's Docker use within its run's accounting (labels,
// limits, teardown). They are not a wall: whoever reaches the engine's own
// socket is not bound by them.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_base/io_error.hpp"
#include "vorn_service/docker_proxy_rewrite.hpp"
#include "vorn_service/docker_proxy_routes.hpp"

namespace vorn_service::docker_proxy {

enum class Ownership { InRun, Foreign, Absent };

struct Resolved {
  Ownership ownership = Ownership::Absent;
  std::string id;          // the engine's id (a volume's name); empty when absent
  nlohmann::json labels;   // the object's labels (null when it has none)
};

// What the engine finds under `ref` for the kind, and whether it is the run's.
[[nodiscard]] std::expected<Resolved, IoError> resolve(const ProxySettings& settings, ObjectKind kind,
                                                       std::string_view ref);

// The same for a reference the job wrote: a container the job named at its
// create carries the run's name suffix, so the suffixed name is tried first
// and counts when it is the run's.
[[nodiscard]] std::expected<Resolved, IoError> resolve_reference(const ProxySettings& settings, ObjectKind kind,
                                                                 std::string_view ref);

// Makes the named volume with the run's labels, for a container create
// that mounts a volume the engine does not have yet: the engine would make
// it itself, without labels, and the run's teardown would not find it.
[[nodiscard]] std::expected<void, IoError> create_run_volume(const ProxySettings& settings, std::string_view name);

// The job's volume policy as this proxy uses it: every call goes to the
// job's own policy, and the names it gave out in place of the names asked
// for (the job's caches and the run's private volumes) are remembered, so
// that a request naming one later (an inspect, a removal) reaches the same
// volume, and a cache the job leased may be mounted by the name it got.
class VolumeRecord final : public VolumePolicy {
 public:
  explicit VolumeRecord(std::shared_ptr<VolumePolicy> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] std::expected<std::string, IoError> map_volume(const std::string& requested) override;
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, IoError> injected_mounts() override;

  // The name the policy gave for `requested`, or `requested` itself.
  std::string given_for(const std::string& requested) const;
  // Whether the policy gave out `volume` (in place of another name, or as a
  // cache mount).
  bool gave(const std::string& volume) const;

 private:
  std::shared_ptr<VolumePolicy> inner_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> mapped_;
  std::set<std::string> given_;
};

}  // namespace vorn_service::docker_proxy
