/*
 * Runs the compose plan command in-process on string streams and checks its exit status, output
 * and error text separately. Status 0 prints a plan, 1 puts one message on the error stream, and 2
 * marks a malformed command line and prints nothing. Input files are written to a temporary
 * directory, apart from the example workspace read from the source tree.
 */
#include "vorn_service/compose_plan_command.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn_test/support.hpp"

namespace vorn_service {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_compose_plan(args, out, err);
  return {status, out.str(), err.str()};
}

// Binary mode keeps the bytes exact, which the size limit and invalid UTF-8 cases need. The
// temporary stream closes at the end of its statement, so the file is complete before its path is
// returned.
std::string write(const vorn_test::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The digest of the one-service plan below. The text and JSON forms must both show it, and a
// change in how the plan is normalized would change it.
constexpr const char* kDigest = "sha256:8fdaed1479117934ceb5d3d44f5c45caf8451cbecd7b636b7d19c2df937585c9";

TEST(ComposePlanCommand, PrintsThePlan) {
  vorn_test::TempDir dir;
  const std::string file = write(dir, "compose.yaml", "services:\n  web:\n    image: app:1\n");
  const Outcome text = run({"--file", file});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, std::string("compose plan (not applied)\nversion: 1\ndigest: ") + kDigest + "\nservices: web\n");
  EXPECT_EQ(text.err, "");

  const Outcome json = run({"--json", "--file", file});
  ASSERT_EQ(json.status, 0);
  ASSERT_TRUE(json.out.ends_with("}\n"));
  // Key order is checked on the raw text, because the parsed object sorts its keys and would hide
  // it.
  EXPECT_TRUE(json.out.starts_with(R"({"action":"compose_plan","applied":false,"digest":")")) << json.out;
  const auto reply = nlohmann::json::parse(json.out);
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "applied", "digest", "document", "normalized_json", "version"}));
  EXPECT_EQ(reply["digest"], kDigest);
  EXPECT_EQ(reply["version"], 1);
  // `normalized_json` is a string that itself holds JSON, so it is parsed a second time before it
  // is compared with the document.
  EXPECT_EQ(nlohmann::json::parse(reply["normalized_json"].get<std::string>()), reply["document"]);
  EXPECT_EQ(reply["document"]["services"]["web"]["image"], "app:1");
}

TEST(ComposePlanCommand, ExampleWorkspace) {
  const Outcome o = run({"--file", std::string(VORN_SOURCE_DIR) + "/examples/workspace/compose.yaml"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("services: db, web\n")) << o.out;
}

TEST(ComposePlanCommand, MalformedCommandLinesAreUsageErrors) {
  // Covers missing, repeated, unknown and positional arguments, and a `--file` without its value.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--json"}, {"--file"}, {"--file", "a", "--file", "b"}, {"--file", "a", "--json", "--json"},
      {"--file", "a", "--yaml"}, {"extra", "--file", "a"}, {"--file", "a", "--file"},
  };
  for (const auto& args : cases) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");  // the caller prints the usage text
  }
}

TEST(ComposePlanCommand, Failures) {
  vorn_test::TempDir dir;
  // The text around the filler is 29 bytes before it and one newline after, hence the 30: the file
  // is exactly 1,048,576 bytes. That size is still accepted, and the `big.yaml` case below adds
  // one byte to cross the limit.
  const std::string limit_ok = "services: {web: {image: x}}\n#" + std::string(1'048'576 - 30, 'x') + "\n";
  ASSERT_EQ(limit_ok.size(), 1'048'576u);
  const std::string exact = write(dir, "exact.yaml", limit_ok);
  EXPECT_EQ(run({"--file", exact}).status, 0);

  // The directory can be opened but not read, so its message differs from that of the missing
  // file. In `latin1.yaml` the byte E9 starts a multi-byte UTF-8 sequence that the following brace
  // does not continue.
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {(dir / "missing.yaml").string(), "vorn compose plan: could not open Compose file\n"},
      {dir.path().string(), "vorn compose plan: could not read Compose file\n"},
      {write(dir, "big.yaml", limit_ok + "x"), "vorn compose plan: Compose file exceeds the 1048576-byte limit\n"},
      {write(dir, "latin1.yaml", "services: {web: {image: caf\xe9}}\n"),
       "vorn compose plan: Compose file is not valid UTF-8\n"},
      {write(dir, "bad.yaml", "services: {web: {image: x, privileged: true}}\n"),
       "vorn compose plan: unsupported at services.web.privileged: unsupported Compose field "
       "\"services.web.privileged\"; remedy: supported fields are image, build, profiles, volumes, networks, "
       "environment, ports, depends_on, healthcheck, labels, command, entrypoint, restart, container_name, tmpfs, "
       "working_dir\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome o = run({"--file", c.path});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace vorn_service
