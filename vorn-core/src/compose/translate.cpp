/*
 * Converts a Compose document with a single service into the setup model and refuses whatever that
 * model has no place for. The document's shape is checked first, then the service fields without a
 * counterpart, then image, mounts, working directory, command and environment are validated and
 * carried over. Mounts come before the working directory, because a container path is turned into
 * a workspace path by way of the mount that covers it. The first refusal ends the translation,
 * with the Compose path of the offending field and a remedy, so a caller gets either a complete
 * setup document or one error.
 */
#include "vorn_core/compose/translate.hpp"

#include <fmt/format.h>

#include "vorn_core/compose/yaml.hpp"

namespace vorn_core::compose::translate {

namespace {

template <class T>
using Result = std::expected<T, ComposeError>;

// Returns std::unexpected rather than a Result, so the same call works in functions with different
// value types.
std::unexpected<ComposeError> unsupported(std::string_view path, std::string_view remedy) {
  return std::unexpected(ComposeError::unsupported(path, remedy));
}

// yaml.cpp holds the same two remedies for its path normalizers; keep the wording in step so that
// one mistake gets one piece of advice.
constexpr std::string_view kRelativeRemedy = "use a relative path contained by the selected root";
constexpr std::string_view kContainerRemedy = "give an absolute container path without .. segments";

}  // namespace

// check_pinned_image reports a problem by a result that tests true, so the condition reads the
// other way round from the validators below. Its result is not passed on; the caller gets one
// fixed message.
Result<void> validate_pinned_setup_image(std::string_view image, const std::string& path) {
  if (setup::check_pinned_image(image))
    return unsupported(path, "the setup adapter requires image: name@sha256:<64 lowercase hex digits>");
  return {};
}

Result<void> validate_setup_relative_path(std::string_view value, const std::string& path) {
  // The mount source also lands inside a Docker `--mount` option.
  if (setup::is_safe_relative_path(value) && setup::is_mount_option_safe(value)) return {};
  return std::unexpected(ComposeError::make(ComposeErrorKind::UnsafePath, path,
                                            "path cannot be represented as a safe setup workspace-relative path",
                                            kRelativeRemedy));
}

// Serves both mount targets and working_dir, so a working directory is held to the mount-option
// rule as well.
Result<void> validate_setup_container_path(std::string_view value, const std::string& path) {
  if (setup::is_container_path(value) && setup::is_mount_option_safe(value)) return {};
  return std::unexpected(ComposeError::make(ComposeErrorKind::UnsafePath, path,
                                            "path cannot be represented as a normalized setup container path",
                                            kContainerRemedy));
}

// The limits are inclusive: exactly kMaxEntries variables, or a value of exactly kMaxEnvValueBytes
// bytes, still pass. NUL is refused because environment strings end at the first NUL, which would
// cut the value short. The error path names the variable, as in services.web.environment.PORT.
Result<void> validate_setup_environment(const StringMap& environment, const std::string& path) {
  if (environment.size() > setup::kMaxEntries)
    return unsupported(path, fmt::format("the setup model allows at most {} environment values", setup::kMaxEntries));
  for (const auto& [name, value] : environment)
    if (!setup::is_environment_name(name) || value.size() > setup::kMaxEnvValueBytes ||
        value.find('\0') != std::string::npos)
      return unsupported(path + "." + name,
                         "setup environment names must be shell identifiers and values must be bounded without NUL");
  return {};
}

// All or nothing: one mount that cannot be represented refuses the whole list. The result keeps
// the input order, which translate_workdir uses to settle ties.
Result<std::vector<setup::WorkspaceMount>> translate_bind_mounts(const std::vector<MountSpec>& mounts,
                                                                 const std::string& path) {
  if (mounts.size() > setup::kMaxEntries)
    return unsupported(path, fmt::format("the setup model allows at most {} workspace bind mounts", setup::kMaxEntries));
  std::vector<setup::WorkspaceMount> out;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    // Gives errors a zero-based position: the second mount of services.web.volumes is reported as
    // services.web.volumes[1], with .source or .target added below.
    const std::string entry = yaml::index_path(path, i);
    const auto& m = mounts[i];
    switch (m.kind) {
      case MountSpec::Kind::Volume:
        return unsupported(entry, "named volumes are not represented by the setup model; use a workspace bind mount");
      case MountSpec::Kind::Tmpfs: return unsupported(entry, "tmpfs mounts are not represented by the setup model");
      case MountSpec::Kind::Bind: break;
    }
    if (auto ok = validate_setup_relative_path(m.source, entry + ".source"); !ok) return std::unexpected(ok.error());
    if (auto ok = validate_setup_container_path(m.target, entry + ".target"); !ok)
      return std::unexpected(ok.error());
    out.push_back(setup::WorkspaceMount{m.source, m.target, m.read_only});
  }
  return out;
}

// Compose gives the working directory as a container path, while setup wants it relative to the
// workspace. The mount with the longest covering target is found and its target is replaced by its
// source. With "." on /app and "data" on /app/data, the directory /app/data/in picks the second
// mount, leaves "in" and gives data/in.
Result<std::optional<std::string>> translate_workdir(const std::optional<std::string>& working_dir,
                                                     const std::vector<setup::WorkspaceMount>& mounts,
                                                     const std::string& path) {
  if (!working_dir) return std::optional<std::string>{};
  const std::string& wd = *working_dir;
  if (auto ok = validate_setup_container_path(wd, path); !ok) return std::unexpected(ok.error());
  const setup::WorkspaceMount* best = nullptr;
  for (const auto& m : mounts) {
    // The prefix has to end at a segment boundary: /app covers /app/src but not /application,
    // where the character after the prefix is "l". The length test comes first so that the index
    // stays inside wd. The root needs its own case, since in /srv the character after "/" is "s".
    const bool covers = m.target == "/" || m.target == wd ||
                        (wd.size() > m.target.size() && wd.starts_with(m.target) && wd[m.target.size()] == '/');
    // With >= a later mount replaces an earlier one that has the same target.
    if (covers && (!best || m.target.size() >= best->target.size())) best = &m;
  }
  if (!best) return unsupported(path, "working_dir must be covered by a declared workspace bind mount");
  // For target /app and directory /app/src this leaves /src, and the loop below drops the slash.
  // For target "/" the slash is already gone.
  std::string_view rest = std::string_view(wd).substr(best->target.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string result;
  // A source of "." adds no segment, so the result is "src" and not "./src". A directory equal to
  // the target leaves nothing over and gives the source itself.
  if (best->source == ".") result = rest.empty() ? "." : std::string(rest);
  else result = rest.empty() ? best->source : best->source + "/" + std::string(rest);
  // Source and container path passed their checks separately; the text joined from them has not
  // been checked yet.
  if (auto ok = validate_setup_relative_path(result, path); !ok) return std::unexpected(ok.error());
  return std::optional<std::string>(std::move(result));
}

// Setup stores a shell script, not an argument list, so just the third item is returned and sh -lc
// is implied. An absent command is no error and gives an empty optional. A one-item list, which
// string_or_list in yaml.cpp makes of a plain string, is refused.
Result<std::optional<std::string>> translate_command(const std::optional<std::vector<std::string>>& command,
                                                     const std::string& path) {
  if (!command) return std::optional<std::string>{};
  const auto& c = *command;
  if (c.size() == 3) {
    if (c[0] == "sh" && c[1] == "-lc" && !c[2].empty() && c[2].size() <= setup::kMaxCommandBytes &&
        c[2].find('\0') == std::string::npos)
      return std::optional<std::string>(c[2]);
    return unsupported(path, "only the exact list [sh, -lc, <nonempty bounded script>] is represented by setup");
  }
  return unsupported(path, "only the exact list [sh, -lc, <nonempty script>] is represented by setup");
}

// Each ServiceSpec member has to be either refused or carried over here. One that is added to the
// struct and not handled would be dropped without a message, and the app would run differently
// from what the Compose file says.
Result<setup::SetupDocument> translate_compose_to_setup(const ComposeDocument& document) {
  // Has to stay first: the dereference of begin() below is valid because exactly one service
  // exists.
  if (document.services.size() != 1)
    return unsupported("services",
                       "the setup adapter accepts exactly one service; split multi-service Compose applications "
                       "before translation");
  if (!document.volumes.empty())
    return unsupported("volumes",
                       "top-level named volumes are not represented by the single-app setup model; use workspace "
                       "bind mounts");
  if (!document.networks.empty())
    return unsupported("networks", "top-level networks are not represented by the single-app setup model");
  const auto& [name, s] = *document.services.begin();
  // Prefix for the error paths. For a service named web, key("ports") gives services.web.ports.
  const std::string sp = "services." + name;
  const auto key = [&](std::string_view k) { return sp + "." + std::string(k); };

  if (s.build) return unsupported(key("build"), "the setup adapter cannot inspect a Compose build context; use a pinned image");
  if (!s.profiles.empty())
    return unsupported(key("profiles"), "profile selection is not represented by the single-app setup model");
  if (!s.networks.empty())
    return unsupported(key("networks"), "network attachment is not represented by the single-app setup model");
  if (!s.ports.empty())
    return unsupported(key("ports"), "published ports are not represented by the single-app setup model");
  if (!s.depends_on.empty())
    return unsupported(key("depends_on"), "service dependencies require a multi-service daemon planner");
  // Presence alone is refused, so a healthcheck that just sets disable does not get through
  // either.
  if (s.healthcheck)
    return unsupported(key("healthcheck"), "healthcheck lifecycle semantics are not represented by the setup model");
  if (!s.labels.empty())
    return unsupported(key("labels"), "caller Compose labels are not represented; setup owns its managed labels");
  if (s.entrypoint)
    return unsupported(key("entrypoint"), "entrypoint overrides are not represented; retain the image entrypoint");
  if (s.restart) return unsupported(key("restart"), "restart policy is not represented by the setup model");
  if (s.container_name)
    return unsupported(key("container_name"), "setup derives its owned container name from the receipt digest");

  // A service without an image goes through the same pin check and is reported under its image
  // key.
  const std::string image = s.image.value_or("");
  if (auto ok = validate_pinned_setup_image(image, key("image")); !ok) return std::unexpected(ok.error());
  // The path says volumes because that is the Compose key; mounts is the name of the parsed
  // member.
  auto mounts = translate_bind_mounts(s.mounts, key("volumes"));
  if (!mounts) return std::unexpected(mounts.error());
  // Reads the translated mounts, so it has to run before they are moved into the result below.
  auto workdir = translate_workdir(s.working_dir, *mounts, key("working_dir"));
  if (!workdir) return std::unexpected(workdir.error());
  auto command = translate_command(s.command, key("command"));
  if (!command) return std::unexpected(command.error());
  if (auto ok = validate_setup_environment(s.environment, key("environment")); !ok)
    return std::unexpected(ok.error());

  // Built after the last check has passed, so no partly filled document leaves this function.
  setup::SetupDocument doc;
  doc.version = 1;
  doc.app.source = setup::PinnedImage{image};
  doc.app.environment = s.environment;
  doc.app.workdir = std::move(*workdir);
  doc.app.command = std::move(*command);
  doc.app.mounts = std::move(*mounts);
  return doc;
}

Result<setup::SetupDocument> parse_and_translate_compose_yaml(std::string_view text) {
  auto document = parse_compose_yaml(text);
  if (!document) return std::unexpected(std::move(document).error());
  return translate_compose_to_setup(*document);
}

}  // namespace vorn_core::compose::translate
