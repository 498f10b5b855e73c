#pragma once
// The CI settings file `config.toml` of the state directory: the dashboard,
// the desktop widget, the size of engine containers and where the hosted Git
// service lives. The file is optional
// and never written by the system; every reader loads it afresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_service::ci::config {

inline constexpr std::string_view kFileName = "config.toml";

enum class AutoLaunch : std::uint8_t { Always, OnActivity, Never };
enum class StorageBacking : std::uint8_t { Disk, Memory };

inline constexpr std::string_view kAutoLaunchWords[] = {"always", "on-activity", "never"};
inline constexpr std::string_view kStorageWords[] = {"disk", "memory"};

struct UiConfig {
  bool enabled = false;
  std::uint16_t port = 0;
  bool operator==(const UiConfig&) const = default;
};

struct WidgetConfig {
  AutoLaunch auto_launch = AutoLaunch::Always;
  std::vector<std::string> external_hosts;
  bool operator==(const WidgetConfig&) const = default;
};

struct EngineConfig {
  std::optional<std::uint64_t> memory_gib;
  std::optional<std::uint64_t> storage_gib;
  std::optional<StorageBacking> storage;
  std::optional<std::uint64_t> cpus;
  std::optional<std::uint64_t> pids;
  bool spares = true;
  bool operator==(const EngineConfig&) const = default;
};

inline constexpr std::string_view kDefaultWebOrigin = "https://github.com";
inline constexpr std::string_view kDefaultPagesDomain = "github.io";

// Where the hosted Git service lives: the web origin of its anonymous clone
// addresses ("https://" and a lower-case host name, optionally ":" and a
// port, nothing after it) and the domain under which its Pages sites are
// served (a lower-case host name). The defaults are the public service's.
struct HostedServiceConfig {
  std::string web_origin = std::string(kDefaultWebOrigin);
  std::string pages_domain = std::string(kDefaultPagesDomain);
  bool operator==(const HostedServiceConfig&) const = default;
};

struct CiConfig {
  UiConfig ui;
  WidgetConfig widget;
  EngineConfig engine;
  HostedServiceConfig hosted_service;
  bool operator==(const CiConfig&) const = default;
};

// A host name of the known-good form: dot-separated labels of 1..=63 lower-case
// ASCII letters, digits and "-", none starting or ending with "-", at most
// 253 bytes in all.
[[nodiscard]] bool valid_host_name(std::string_view host);
// "https://" and a valid host name, optionally followed by ":" and a port
// of 1..=65535 written without a leading zero; nothing else.
[[nodiscard]] bool valid_web_origin(std::string_view origin);

// The file under `state_dir`: defaults when it does not exist, else the
// settings or "{path}: {report}".
[[nodiscard]] std::expected<CiConfig, std::string> load(const std::filesystem::path& state_dir);

// The settings of one document's text, or the reader's report: "TOML parse
// error at line L, column C", the gutter, the line, the carets and the message.
[[nodiscard]] std::expected<CiConfig, std::string> parse(std::string_view text);

}  // namespace vorn_service::ci::config
