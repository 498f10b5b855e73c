// The runner ledger's Docker client: volume existence and creation and the
// run-labelled object lists, through the docker command-line tool pointed at
// the engine socket found in the environment.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/runners.hpp"

namespace vorn_service::runners {

namespace fs = std::filesystem;

namespace {

// Bounds of the docker commands the ledger runs.
constexpr std::uint64_t kVolumeCommandBytes = 64 * 1024;
// One volume command concerns a single named volume, so its output and time bounds are small; a
// listing covers every run-labelled object on the engine and gets the larger ones below.
constexpr std::chrono::seconds kVolumeCommandTime{30};
constexpr std::uint64_t kListingBytes = 16 * 1024 * 1024;
constexpr std::chrono::seconds kListingTime{60};
// How much of the engine's error output goes into an error text.
constexpr std::size_t kStderrExcerpt = 512;

// Trailing line ends and blanks go first, then the text is cut to the first 512 bytes, so the
// closing line feed of a short message never reaches an error text. The length counts bytes, not
// characters.
std::string excerpt(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() > kStderrExcerpt) text = text.substr(0, kStderrExcerpt);
  return std::string(text);
}

// Only `hay` is lowered, so `needle` must be given in lower case: "No such volume" as the needle
// would match nothing. The cast matters because std::tolower is undefined for negative char
// values.
bool contains_ci(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != hay.end();
}

// For commands that gave no result at all. A command that ran and ended with a non-zero status has
// no CommandError; the callers report that case themselves with the status and the error output.
IoError command_error(std::string_view what, const vorn_engine::CommandError& e) {
  return IoError::custom(IoErrorKind::Other, fmt::format("{}: {}", what, e.text()));
}

class CliRunnerDocker final : public RunnerDocker {
 public:
  explicit CliRunnerDocker(fs::path socket)
      : engine_(vorn_engine::DockerEngine::docker().env("DOCKER_HOST", "unix://" + socket.string())) {}

  std::expected<bool, IoError> volume_exists(const std::string& name) const override {
    if (!vorn_engine::is_docker_name(name))
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidInput, fmt::format("volume is not a valid Docker name: {}", name)));
    // The "--" ends the options, so the name can be read as nothing but an argument. The format
    // keeps the output to one short line.
    auto r = engine_.with_args({"volume", "inspect", "--format", "{{.Name}}", "--", name})
                 .capture({kVolumeCommandBytes, kVolumeCommandTime});
    if (!r) return std::unexpected(command_error("volume inspect", r.error()));
    if (r->status == 0) return true;
    // Exit status 1 is also what an unreachable engine gives: only the
    // engine's own answer means that the volume does not exist.
    if (r->status == 1 && contains_ci(r->stderr, "no such volume")) return false;
    return std::unexpected(IoError::custom(
        IoErrorKind::Other, fmt::format("volume inspect: exit status {}: {}", r->status, excerpt(r->stderr))));
  }

  // Tells three outcomes apart: nullopt when the engine says there is no such volume, an empty map
  // when the volume exists without labels, and an error when the answer is unknown.
  std::expected<std::optional<std::map<std::string, std::string>>, IoError> volume_labels(
      const std::string& name) const override {
    if (!vorn_engine::is_docker_name(name))
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidInput, fmt::format("volume is not a valid Docker name: {}", name)));
    auto r = engine_.with_args({"volume", "inspect", "--format", "{{json .Labels}}", "--", name})
                 .capture({kVolumeCommandBytes, kVolumeCommandTime});
    if (!r) return std::unexpected(command_error("volume inspect", r.error()));
    // This has to come before the general status check, which would turn a missing volume into an
    // error.
    if (r->status == 1 && contains_ci(r->stderr, "no such volume")) return std::nullopt;
    if (r->status != 0)
      return std::unexpected(IoError::custom(
          IoErrorKind::Other, fmt::format("volume inspect: exit status {}: {}", r->status, excerpt(r->stderr))));
    // With exceptions off, unparsable text gives a discarded value. That is neither an object nor
    // null, so it ends in the InvalidData error below; a null, printed for a volume without
    // labels, leaves the map empty.
    const auto doc = nlohmann::json::parse(r->stdout, nullptr, false);
    std::map<std::string, std::string> labels;
    if (doc.is_object())
      for (const auto& [k, v] : doc.items()) labels[k] = v.is_string() ? v.get<std::string>() : v.dump();
    else if (!doc.is_null())
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "volume inspect: labels are not an object"));
    return labels;
  }

  std::expected<void, IoError> create_volume(const std::string& name,
                                             const std::map<std::string, std::string>& labels) const override {
    if (!vorn_engine::is_docker_name(name))
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidInput, fmt::format("volume is not a valid Docker name: {}", name)));
    std::vector<std::string> args{"volume", "create", "--driver", "local"};
    // Each label is one "key=value" argument. Docker splits it at the first "=", so a value may
    // hold further ones but a key may not.
    for (const auto& [k, v] : labels) {
      args.emplace_back("--label");
      args.push_back(k + "=" + v);
    }
    args.emplace_back("--");
    args.push_back(name);
    auto r = engine_.with_args(args).capture({kVolumeCommandBytes, kVolumeCommandTime});
    if (!r) return std::unexpected(command_error(fmt::format("volume create {}", name), r.error()));
    if (r->status != 0)
      return std::unexpected(IoError::custom(
          IoErrorKind::Other,
          fmt::format("volume create {}: exit status {}: {}", name, r->status, excerpt(r->stderr))));
    return {};
  }

  std::expected<std::vector<RunLabelledObject>, IoError> run_labelled(ObjectKind kind) const override {
    // Every field is printed as a JSON string, so no label value can break
    // the line and field structure of the listing.
    std::string labels = fmt::format("\t{{{{json (.Label \"{}\")}}}}\t{{{{json (.Label \"{}\")}}}}", kRunLabel,
                                     kDaemonLabel);
    // The filter names the label key without a value, so runs of other state directories are
    // listed too. The daemon label in the third field lets the caller tell them apart.
    std::string filter = fmt::format("label={}", kRunLabel);
    std::vector<std::string> args;
    switch (kind) {
      case ObjectKind::Containers:
        // "--all" brings in containers that are not running, and "--no-trunc" keeps the ids whole.
        // These braces are written plainly because this string does not pass through fmt, where
        // the label part needs four to yield two.
        args = {"container", "ls", "--all", "--no-trunc", "--filter", filter, "--format", "{{json .ID}}" + labels};
        break;
      case ObjectKind::Networks:
        args = {"network", "ls", "--no-trunc", "--filter", filter, "--format", "{{json .ID}}" + labels};
        break;
      case ObjectKind::Volumes:
        // Volumes have no id, so their name fills the id field.
        args = {"volume", "ls", "--filter", filter, "--format", "{{json .Name}}" + labels};
        break;
    }
    std::string what = fmt::format("list {}", object_kind_name(kind));
    auto r = engine_.with_args(args).capture({kListingBytes, kListingTime});
    if (!r) return std::unexpected(command_error(what, r.error()));
    if (r->status != 0)
      return std::unexpected(IoError::custom(
          IoErrorKind::Other, fmt::format("{}: exit status {}: {}", what, r->status, excerpt(r->stderr))));
    std::vector<RunLabelledObject> out;
    std::string_view rest = r->stdout;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // After a last line without a line feed the rest becomes empty, which ends the loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      std::vector<std::string> fields;
      bool ok = true;
      std::size_t start = 0;
      // Splitting at tabs is sound because JSON writes a tab inside a string as an escape. A line
      // such as "abc", "run-1", "" parted by tabs gives exactly three fields.
      for (int i = 0; i < 3; ++i) {
        auto tab = line.find('\t', start);
        std::string_view field = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
        try {
          auto j = nlohmann::json::parse(field);
          if (!j.is_string()) ok = false;
          else fields.push_back(j.get<std::string>());
        } catch (const nlohmann::json::exception&) {
          ok = false;
        }
        if (tab == std::string_view::npos) {
          // The line ended before its third field.
          if (i != 2) ok = false;
          break;
        }
        start = tab + 1;
      }
      // One unreadable line fails the whole listing, so a caller never takes a partial list for a
      // complete one.
      if (!ok || fields.size() != 3)
        return std::unexpected(IoError::custom(IoErrorKind::InvalidData, fmt::format("{}: unreadable output", what)));
      RunLabelledObject o;
      o.id = fields[0];
      // An object without the label prints an empty string, so empty fields leave `run` and
      // `daemon` unset.
      if (!fields[1].empty()) o.run = fields[1];
      if (!fields[2].empty()) o.daemon = fields[2];
      out.push_back(std::move(o));
    }
    return out;
  }

 private:
  vorn_engine::DockerEngine engine_;
};

// Follows links and counts any stat error as absent. It does not check that the entry is a socket
// or that an engine answers there.
bool exists_path(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

}  // namespace

std::shared_ptr<const RunnerDocker> cli_runner_docker(fs::path socket) {
  return std::make_shared<CliRunnerDocker>(std::move(socket));
}

std::shared_ptr<const RunnerDocker> runner_docker_from_environment() {
  constexpr std::string_view kUnixScheme = "unix://";
  if (const char* host = std::getenv("DOCKER_HOST"); host != nullptr) {
    std::string_view h(host);
    if (!h.starts_with(kUnixScheme) || h.size() == kUnixScheme.size()) return nullptr;
    return cli_runner_docker(fs::path(h.substr(kUnixScheme.size())));
  }
  // Tried in this order, and the first path that exists wins.
  for (const char* candidate : {"/var/run/docker.sock", "/run/docker.sock"})
    if (exists_path(candidate)) return cli_runner_docker(candidate);
  return nullptr;
}

}  // namespace vorn_service::runners
