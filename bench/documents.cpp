// Parse-and-plan of a 32 KiB Compose document and parse of a large manifest,
// each against the bare library parse of the same bytes in the same run.
// Target: at most 3 times the bare parse.

#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "vorn_core/compose.hpp"
#include "vorn_core/manifest.hpp"

namespace {

std::string compose_text(std::size_t target) {
  std::string out = "services:\n";
  for (int i = 0; out.size() < target; ++i) {
    out += fmt::format(
        "  svc{0}:\n    image: registry.local/app{0}:1\n    environment:\n      PORT: {0}\n      MODE: prod\n"
        "    volumes:\n      - ./data{0}:/data\n    ports: ['{0}:80']\n    healthcheck:\n      test: [CMD, true]\n"
        "      retries: 3\n",
        i);
  }
  return out;
}

std::string manifest_text(int stacks) {
  std::string out;
  for (int i = 0; i < stacks; ++i)
    out += fmt::format(
        "[stack.s{0}]\nimage = \"app:{0}\"\ntmpfs = [\"/tmp\"]\n[stack.s{0}.env]\nPORT = {0}\n"
        "[stack.s{0}.mounts.src]\nsource = \".\"\ndestination = \"/src\"\n[stack.s{0}.volumes.cache]\n"
        "[task.t{0}]\ncmd = \"make\"\nstack = \"s{0}\"\n",
        i);
  return out;
}

bool bare_yaml(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ok = false;
      break;
    }
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return ok;
}

template <class Fn>
double seconds_per_run(Fn&& fn, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void report(const char* what, std::size_t bytes, double ours, double bare) {
  std::printf("%-28s %8zu bytes  ours %9.1f us  bare %9.1f us  ratio %.2f (target <= 3.00)\n", what, bytes,
              ours * 1e6, bare * 1e6, ours / bare);
}

}  // namespace

int main() {
  constexpr int kRuns = 200;
  const std::string compose = compose_text(32 * 1024);
  if (!vorn_core::compose::parse_and_plan_compose_yaml(compose)) {
    std::fputs("compose document does not plan\n", stderr);
    return 1;
  }
  const double compose_ours = seconds_per_run([&] { (void)vorn_core::compose::parse_and_plan_compose_yaml(compose); }, kRuns);
  const double compose_bare = seconds_per_run([&] { (void)bare_yaml(compose); }, kRuns);
  report("compose parse-and-plan", compose.size(), compose_ours, compose_bare);

  const std::string manifest = manifest_text(400);
  const auto roots = vorn_core::manifest::ManifestRoots::make("vorn.toml", "/w", "/w");
  if (!vorn_core::manifest::parse_manifest_toml(manifest, roots)) {
    std::fputs("manifest does not read\n", stderr);
    return 1;
  }
  const double manifest_ours = seconds_per_run([&] { (void)vorn_core::manifest::parse_manifest_toml(manifest, roots); }, kRuns / 4);
  const double manifest_bare = seconds_per_run([&] { (void)toml::parse(manifest); }, kRuns / 4);
  report("manifest parse", manifest.size(), manifest_ours, manifest_bare);
  return 0;
}
