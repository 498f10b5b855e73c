#pragma once
// Whether an object that a job's request names belongs to the job's run.
// The engine itself is asked, on a connection of its own, what a name or id
// stands for: a container, network or volume is the run's when it carries
// the run label with the run's id; an exec when its container is; an image
// when it carries the run label. The answer gives the object's id, so that
// the request the engine then receives names exactly the object that was
// checked.
//
// A container is the run's only when this proxy made it: an image's labels
// pass on to every container made from it, by whoever makes it, so the run
// label alone proves nothing about who created a container. Names the job
// gives to networks, volumes and image tags carry the run's suffix, as
// container names do, so that nothing the job names can stand in for an
// object of another run or of the engine's other users.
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

// The containers this proxy created, by full id; at most kMaxCreated.
class CreatedContainers {
 public:
  static constexpr std::size_t kMaxCreated = 65536;
  void add(std::string id);
  bool contains(const std::string& id) const;
  bool full() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

// The daemon's cache volumes: a job gets one only by its lease.
inline constexpr std::string_view kCacheVolumePrefix = "vorn-cache-";

// Whether a name reads as a prefix of an object id (twelve hexadecimal
// digits or more): the engine matches such a reference to whichever object's
// id it begins, so the name could stand in for another object.
bool id_like(std::string_view name);
// The name an object the job names `name` gets: `name` and the run's suffix
// after "-" (unchanged when it carries the suffix already, or without a
// suffix).
std::string run_name(const ProxySettings& settings, std::string_view name);
// The same for an image reference: the suffix goes on the repository's last
// path component, before the tag ("reg:5055/app:1" -> "reg:5055/app-b...:1");
// a reference by digest is left as it is.
std::string run_image_name(const ProxySettings& settings, std::string_view ref);
// The repository part of an image reference (without tag or digest).
std::string image_repository(std::string_view ref);

struct Resolved {
  Ownership ownership = Ownership::Absent;
  std::string id;          // the engine's id (a volume's name); empty when absent
  nlohmann::json labels;   // the object's labels (null when it has none)
};

// What the engine finds under `ref` for the kind, and whether it is the run's.
[[nodiscard]] std::expected<Resolved, IoError> resolve(const ProxySettings& settings, ObjectKind kind,
                                                       std::string_view ref);

// The same for a reference the job wrote: a container, network or image tag
// the job named at its create carries the run's name suffix, so the suffixed
// name is tried first and counts when it is the run's.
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
