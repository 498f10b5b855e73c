/*
 * Decides whether a Docker object named in a proxied request belongs to this run. A name is first
 * given the run's suffix, then the engine at the upstream socket is asked to inspect it, and the
 * labels in its answer are compared with the run id. Containers must also be in the shared set of
 * created ids, and an exec takes its standing from its container. The set and the volume record
 * each guard their state with a mutex. An engine failure is returned as an error and never read as
 * an ownership verdict.
 */
#include "vorn_service/docker_proxy_scope.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vorn_engine/docker_api.hpp"

namespace vorn_service::docker_proxy {

namespace {

using json = nlohmann::json;
using vorn_base::IoErrorKind;

// The engine path that inspects a reference of the kind; an image name's
// "/" separates path segments as it does in the engine's own routes.
std::string inspect_path(ObjectKind kind, std::string_view ref) {
  // Encodes segment by segment, so "team/app" goes through encode as "team" and "app" and its
  // slash is put back untouched.
  const auto encoded = [](std::string_view name) {
    std::string out;
    for (std::size_t at = 0;;) {
      const std::size_t slash = name.find('/', at);
      out += vorn_engine::docker_api::encode(name.substr(at, slash == std::string_view::npos ? slash : slash - at));
      if (slash == std::string_view::npos) return out;
      out += '/';
      at = slash + 1;
    }
  };
  switch (kind) {
    case ObjectKind::Container: return fmt::format("/containers/{}/json", vorn_engine::docker_api::encode(ref));
    case ObjectKind::Exec: return fmt::format("/exec/{}/json", vorn_engine::docker_api::encode(ref));
    case ObjectKind::Volume: return fmt::format("/volumes/{}", vorn_engine::docker_api::encode(ref));
    case ObjectKind::Network: return fmt::format("/networks/{}", vorn_engine::docker_api::encode(ref));
    case ObjectKind::Image: return fmt::format("/images/{}/json", encoded(ref));
  }
  return "/";
}

// Keeps three results apart: a document when the engine has the object, an empty optional on 404,
// and an error for any other status, a transport failure or a body that is not a JSON object.
// Callers rely on this to tell absent from unknown.
std::expected<std::optional<json>, IoError> inspect(const ProxySettings& settings, ObjectKind kind,
                                                    std::string_view ref) {
  const vorn_engine::DockerApi api(settings.upstream.string());
  auto got = api.request("GET", inspect_path(kind, ref));
  if (!got) return std::unexpected(got.error());
  if (got->status == 404) return std::optional<json>();
  if (got->status != 200)
    return std::unexpected(
        IoError::custom(IoErrorKind::Other, fmt::format("{} inspect: HTTP {}", object_kind_word(kind), got->status)));
  auto doc = got->json();
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object())
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, fmt::format("{} inspect: not an object",
                                                                                 object_kind_word(kind))));
  return std::optional<json>(std::move(*doc));
}

// Yields an empty string when the field is absent or not a string, which callers treat as missing.
std::string text_of(const json& doc, std::string_view name) {
  const auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Containers and images carry labels under "Config", networks and volumes at the top level.
// Anything missing or of the wrong type gives a null json, which owner then counts as Foreign.
json labels_of(const json& doc, bool in_config) {
  const json* at = &doc;
  if (in_config) {
    const auto config = doc.find("Config");
    if (config == doc.end() || !config->is_object()) return json();
    at = &*config;
  }
  const auto labels = at->find("Labels");
  return labels != at->end() && labels->is_object() ? *labels : json();
}

// The label must be a string equal to the run id; a missing or differently typed label is Foreign,
// so doubt never grants ownership.
Ownership owner(const json& labels, const ProxySettings& settings) {
  if (!labels.is_object()) return Ownership::Foreign;
  const auto run = labels.find(std::string(runners::kRunLabel));
  return run != labels.end() && run->is_string() && run->get_ref<const std::string&>() == settings.run_id
             ? Ownership::InRun
             : Ownership::Foreign;
}

}  // namespace

void CreatedContainers::add(std::string id) {
  std::lock_guard lock(mutex_);
  ids_.insert(std::move(id));
}

// True once the set has reached kMaxCreated. add inserts without looking at this limit, so a
// caller that wants the bound has to ask here first.
bool CreatedContainers::full() const {
  std::lock_guard lock(mutex_);
  return ids_.size() >= kMaxCreated;
}

bool CreatedContainers::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

// Tests only the form: at least 12 characters, all hex digits in either case. A name such as
// "deadbeefcafe" passes too, so a match does not prove that the text is an id.
bool id_like(std::string_view name) {
  return name.size() >= 12 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Appending is idempotent: with suffix "r1", "db" becomes "db-r1" and "db-r1" stays as it is. An
// empty suffix leaves names alone.
std::string run_name(const ProxySettings& settings, std::string_view name) {
  if (settings.name_suffix.empty()) return std::string(name);
  const std::string tail = "-" + settings.name_suffix;
  return name.ends_with(tail) ? std::string(name) : std::string(name) + tail;
}

// Drops digest and tag. The colon is sought only after the last slash, so a registry port is not
// taken for a tag: "localhost:5000/app:1.2" gives "localhost:5000/app".
std::string image_repository(std::string_view ref) {
  ref = ref.substr(0, ref.find('@'));
  const std::size_t slash = ref.rfind('/');
  const std::size_t colon = ref.find(':', slash == std::string_view::npos ? 0 : slash + 1);
  return std::string(ref.substr(0, colon));
}

// The suffix goes between repository and tag: with suffix "r1", "app:1.2" becomes "app-r1:1.2". A
// reference with a digest is returned unchanged.
std::string run_image_name(const ProxySettings& settings, std::string_view ref) {
  if (ref.find('@') != std::string_view::npos) return std::string(ref);
  const std::string repo = image_repository(ref);
  return run_name(settings, repo) + std::string(ref.substr(repo.size()));
}

// Inspects exactly the reference given, without trying a suffix. An object the engine does not
// have comes back as a default Resolved, not as an error.
std::expected<Resolved, IoError> resolve(const ProxySettings& settings, ObjectKind kind, std::string_view ref) {
  auto doc = inspect(settings, kind, ref);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return Resolved{};
  const json& d = **doc;
  Resolved r;
  switch (kind) {
    case ObjectKind::Exec: {
      r.id = text_of(d, "ID");
      const std::string container = text_of(d, "ContainerID");
      if (container.empty()) {
        r.ownership = Ownership::Foreign;
        return r;
      }
      // Goes one level deep only, since the Container case does not recurse. The container
      // therefore also has to pass the created-set check below.
      auto of = resolve(settings, ObjectKind::Container, container);
      if (!of) return std::unexpected(of.error());
      // An exec whose container has gone is nobody's to start.
      r.ownership = of->ownership == Ownership::InRun ? Ownership::InRun : Ownership::Foreign;
      return r;
    }
    case ObjectKind::Container:
    case ObjectKind::Image: r.id = text_of(d, "Id"); r.labels = labels_of(d, true); break;
    case ObjectKind::Network: r.id = text_of(d, "Id"); r.labels = labels_of(d, false); break;
    case ObjectKind::Volume: r.id = text_of(d, "Name"); r.labels = labels_of(d, false); break;
  }
  // The id is needed for the created-set lookup, so an answer without one is an error rather than
  // an object of unknown identity.
  if (r.id.empty())
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, fmt::format("{} inspect: no id", object_kind_word(kind))));
  r.ownership = owner(r.labels, settings);
  // A container made from the run's image inherits its labels, whoever made
  // it: only one this proxy created is the run's.
  if (kind == ObjectKind::Container && r.ownership == Ownership::InRun && settings.created &&
      !settings.created->contains(r.id))
    r.ownership = Ownership::Foreign;
  return r;
}

// The run's own object wins over one with the plain name: "db" is looked up as "db-r1" first. Only
// if that one is absent or foreign does the name as written count.
std::expected<Resolved, IoError> resolve_reference(const ProxySettings& settings, ObjectKind kind, std::string_view ref) {
  if (!settings.name_suffix.empty() &&
      (kind == ObjectKind::Container || kind == ObjectKind::Network || kind == ObjectKind::Image)) {
    const std::string own = kind == ObjectKind::Image ? run_image_name(settings, ref) : run_name(settings, ref);
    if (own != ref) {
      auto suffixed = resolve(settings, kind, own);
      // An error ends the search here as well; falling through would let a failed lookup pick the
      // other object.
      if (!suffixed || suffixed->ownership == Ownership::InRun) return suffixed;
    }
  }
  return resolve(settings, kind, ref);
}

// The labels from the settings are set at creation because resolve judges a volume by its labels
// alone.
std::expected<void, IoError> create_run_volume(const ProxySettings& settings, std::string_view name) {
  json labels = json::object();
  for (const auto& [k, v] : settings.labels) labels[k] = v;
  const vorn_engine::DockerApi api(settings.upstream.string());
  auto got = api.request("POST", "/volumes/create", json{{"Name", name}, {"Labels", labels}});
  if (!got) return std::unexpected(got.error());
  if (got->status != 200 && got->status != 201)
    return std::unexpected(IoError::custom(IoErrorKind::Other, fmt::format("volume create: HTTP {}", got->status)));
  return {};
}

// The inner mapper is called before the lock is taken, so a slow call does not block readers. Only
// a name that really changed is recorded.
std::expected<std::string, IoError> VolumeRecord::map_volume(const std::string& requested) {
  if (!inner_) return requested;
  auto mapped = inner_->map_volume(requested);
  if (mapped && *mapped != requested) {
    std::lock_guard lock(mutex_);
    mapped_[requested] = *mapped;
    given_.insert(*mapped);
  }
  return mapped;
}

std::expected<std::vector<std::pair<std::string, std::string>>, IoError> VolumeRecord::injected_mounts() {
  if (!inner_) return std::vector<std::pair<std::string, std::string>>{};
  auto mounts = inner_->injected_mounts();
  if (mounts) {
    std::lock_guard lock(mutex_);
    for (const auto& [path, volume] : *mounts) given_.insert(volume);
  }
  return mounts;
}

// A name never mapped comes back as itself, matching map_volume, which records no unchanged names.
std::string VolumeRecord::given_for(const std::string& requested) const {
  std::lock_guard lock(mutex_);
  const auto it = mapped_.find(requested);
  return it == mapped_.end() ? requested : it->second;
}

// Covers both mapped names and injected mounts, by the volume's actual name rather than the
// requested one.
bool VolumeRecord::gave(const std::string& volume) const {
  std::lock_guard lock(mutex_);
  return given_.contains(volume);
}

}  // namespace vorn_service::docker_proxy
