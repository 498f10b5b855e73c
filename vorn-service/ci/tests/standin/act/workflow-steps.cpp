// Test-only helper of the stand-in act: reads a workflow file with the
// project's own YAML reader and prints what the stand-in needs of it, one
// record per line, fields separated by tabs:
//   workflow <name>
//   job <job id> <name> <stage> <runs-on>
//   step <job id> <index> <name> <script file or "-">
// Each step's `run:` text is written to DIR/<job>-<index>.sh. Stage is 0 for
// a job without `needs`, else 1. Tabs and line feeds in names become spaces.
//   workflow-steps WORKFLOW DIR
// Built statically so that it runs in the busybox stand-in engine image.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn_core/yaml_value.hpp"

namespace {

using vorn_core::YamlValue;

const YamlValue* get(const YamlValue& map, const std::string& key) {
  const auto* m = map.untagged().as_mapping();
  if (!m) return nullptr;
  for (const auto& e : *m)
    if (const auto* k = e.key.untagged().as_string(); k && *k == key) return &e.value.untagged();
  return nullptr;
}

std::string flat(std::string s) {
  for (auto& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

std::string text_of(const YamlValue* v, const std::string& fallback) {
  if (!v) return fallback;
  if (const auto* s = v->as_string()) return flat(*s);
  if (const auto* seq = v->as_sequence(); seq && !seq->empty())
    if (const auto* s = seq->front().untagged().as_string()) return flat(*s);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: workflow-steps WORKFLOW DIR\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "workflow-steps: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto doc = vorn_core::read_yaml(buf.str());
  if (!doc) {
    std::fprintf(stderr, "workflow-steps: %s: %s\n", argv[1], doc.error().message.c_str());
    return 1;
  }
  const auto* jobs = get(*doc, "jobs");
  if (!jobs || !jobs->as_mapping()) {
    std::fprintf(stderr, "workflow-steps: %s has no jobs\n", argv[1]);
    return 1;
  }
  const std::string dir = argv[2];
  std::printf("workflow\t%s\n", text_of(get(*doc, "name"), "workflow").c_str());
  for (const auto& e : *jobs->as_mapping()) {
    const auto* id = e.key.untagged().as_string();
    if (!id) continue;
    const YamlValue& job = e.value.untagged();
    const int stage = get(job, "needs") ? 1 : 0;
    std::printf("job\t%s\t%s\t%d\t%s\n", flat(*id).c_str(), text_of(get(job, "name"), flat(*id)).c_str(), stage,
                text_of(get(job, "runs-on"), "ubuntu-latest").c_str());
    const auto* steps = get(job, "steps");
    if (!steps || !steps->as_sequence()) continue;
    int index = 0;
    for (const auto& step : *steps->as_sequence()) {
      const auto* run = get(step, "run");
      std::string file = "-";
      std::string name;
      if (run && run->as_string()) {
        file = dir + "/" + *id + "-" + std::to_string(index) + ".sh";
        std::ofstream(file, std::ios::binary) << *run->as_string();
        name = text_of(get(step, "name"), "Main " + flat(*run->as_string()));
      } else {
        name = text_of(get(step, "name"), text_of(get(step, "uses"), "step " + std::to_string(index)));
      }
      std::printf("step\t%s\t%d\t%s\t%s\n", flat(*id).c_str(), index, name.c_str(), file.c_str());
      ++index;
    }
  }
  return 0;
}
