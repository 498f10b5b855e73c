// Test-only: reads a document as vorn reads it and prints what it found, or
// the reader's refusal on standard error with status 1. The docs test plans
// the reference documents' examples with it where no verb of `vorn` does so
// offline (a workspace's vorn.toml) or says which rule a document broke (the
// setup verbs refuse every invalid document with one message).
//   vorn-test-read-document manifest WORKSPACE RELATIVE_TOML
//       as a manifest job: the path confined to the workspace, the reader,
//       every stack's name as a request must carry it, and an image stack's
//       image pinned as its ensure requires
//   vorn-test-read-document setup FILE
//       the setup document reader
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "vorn_core/setup.hpp"
#include "vorn_manifest/plan.hpp"
#include "vorn_manifest/runtime.hpp"

namespace {

int refuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view form = argc > 1 ? argv[1] : "";
  if (form == "manifest" && argc == 4) {
    auto names = vorn_manifest::manifest_converge_stack_names(argv[2], argv[3]);
    if (!names) return refuse(names.error());
    auto loaded = vorn_manifest::load_native_manifest(argv[2], argv[3]);
    if (!loaded) return refuse(loaded.error());
    for (const auto& [name, stack] : loaded->manifest.stacks)
      if (!stack.dockerfile && !(stack.image && vorn_manifest::valid_manifest_pinned_image(*stack.image)))
        return refuse("stack " + name + ": selected manifest stack must use an immutable digest-pinned image");
    for (const auto& name : *names) std::printf("stack %s\n", name.c_str());
    for (const auto& [name, task] : loaded->manifest.tasks)
      std::printf("task %s (stack %s)\n", name.c_str(), task.stack.c_str());
    return 0;
  }
  if (form == "setup" && argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return refuse("cannot read the document");
    auto document = vorn_core::setup::parse_setup_document_toml(text.str());
    if (!document) return refuse(document.error().message);
    std::printf("setup document with %zu task(s) and %zu file(s)\n", document->tasks.size(), document->files.size());
    return 0;
  }
  std::fputs("usage: vorn-test-read-document manifest WORKSPACE RELATIVE_TOML | setup FILE\n", stderr);
  return 2;
}
