#pragma once
// Under act, actions/configure-pages cannot ask the hosted service for the
// repository's Pages site, so each such step becomes a local shell step that
// writes the same four outputs (base_url, origin, host, base_path), worked out
// from the repository's name. A configuration step that would edit a site
// generator's config is left for the remote-only pass instead.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_core/yaml_value.hpp"
#include "vorn_service/ci/config.hpp"

namespace vorn_service::ci::pages_stub {

// Where the hosted service lives: the `[hosted_service]` settings of
// config.toml, whose defaults are the public service's.
using HostedService = config::HostedServiceConfig;

// The four (output name, value) pairs in the order base_url, origin, host,
// base_path; none when the name is not a usable "owner/name".
std::optional<std::vector<std::pair<std::string, std::string>>> site(std::string_view repository,
                                                                      const HostedService& service = {});

// Replaces every Pages configuration step of a workflow document by the stub;
// returns one job id per stubbed step, in document order.
std::vector<std::string> stub_configure_pages(vorn_core::YamlValue& document, std::string_view repository,
                                              const HostedService& service = {});

}  // namespace vorn_service::ci::pages_stub
