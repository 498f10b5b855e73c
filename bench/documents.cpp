// Parse-and-plan of a 32 KiB Compose document and parse of a large manifest,
// each against the bare library parse of the same bytes in the same run,
// in alternating rounds; the figures are the medians of the rounds.
// Target: at most 3 times the bare parse.

#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorn_core/compose.hpp"
#include "vorn_core/manifest.hpp"
#include "timing.hpp"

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

constexpr double kTarget = 3.0;
constexpr int kRounds = 11;

// Alternates rounds of `runs` calls of ours and of the bare parse, and
// prints the verdict on the medians of the per-call times.
template <class Ours, class Bare>
void report(const char* what, std::size_t bytes, int runs, Ours&& ours, Bare&& bare) {
  std::vector<double> o, b;
  for (int r = 0; r < kRounds; ++r) {
    o.push_back(seconds_per_run(ours, runs));
    b.push_back(seconds_per_run(bare, runs));
  }
  const std::string line = fmt::format("{} ({} bytes, median of {} rounds)", what, bytes, kRounds);
  vorn_bench::verdict(line.c_str(), vorn_bench::median_of(o) * 1e6, vorn_bench::median_of(b) * 1e6, "us", kTarget,
                      vorn_bench::Bound::AtMost);
}

}  // namespace

int main() {
  constexpr int kRuns = 20;
  const std::string compose = compose_text(32 * 1024);
  if (!vorn_core::compose::parse_and_plan_compose_yaml(compose)) {
    std::fputs("compose document does not plan\n", stderr);
    return 1;
  }
  report("compose parse-and-plan", compose.size(), kRuns,
         [&] { (void)vorn_core::compose::parse_and_plan_compose_yaml(compose); }, [&] { (void)bare_yaml(compose); });

  const std::string manifest = manifest_text(400);
  const auto roots = vorn_core::manifest::ManifestRoots::make("vorn.toml", "/w", "/w");
  if (!vorn_core::manifest::parse_manifest_toml(manifest, roots)) {
    std::fputs("manifest does not read\n", stderr);
    return 1;
  }
  report("manifest parse", manifest.size(), kRuns / 4,
         [&] { (void)vorn_core::manifest::parse_manifest_toml(manifest, roots); }, [&] { (void)toml::parse(manifest); });
  vorn_bench::print_target_summary();
  return 0;
}
