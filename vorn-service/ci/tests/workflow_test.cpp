/*
 * Checks how a workflow's YAML becomes jobs and steps, first from text through `read`, which gives
 * either the jobs or an error message, then from disk through `declared`, which takes a root
 * directory and a path relative to it. The disk tests share a fixture that writes one file into a
 * temporary directory. There the outcome is a list of steps per job plus the remote-only jobs, and
 * a file that cannot be used shows up as an empty `Declared` rather than an error.
 */
#include <sys/stat.h>

#include "vorn_service/ci/workflow.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vorn_service/ci/markers.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::workflow {
namespace {

TEST(CiWorkflow, ReadsTheSubsetAndSkipsTheRest) {
  auto wf = read(R"(
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    permissions: {contents: read, pages: write}
    env: {A: 1, B: [x]}
    steps:
      - uses: actions/checkout@v4
        with: {fetch-depth: 0}
      - name: Test
        continue-on-error: true
        run: make test
      - {id: lint, run: "  make lint  \n"}
      - run: ./script
  all: {permissions: read-all}
  empty:
)");
  ASSERT_TRUE(wf.has_value()) << wf.error().message;
  ASSERT_EQ(wf->jobs.size(), 3u);
  EXPECT_EQ(wf->jobs.begin()->first, "all");  // ascending ids
  const auto& build = wf->jobs.at("build");
  ASSERT_EQ(build.steps.size(), 4u);
  // `B` holds a sequence, not a text, and still counts as an entry.
  EXPECT_EQ(build.env.size(), 2u);
  // Permissions are a variant: alternative 1 is the map form, alternative 0 the single word such
  // as `read-all`.
  EXPECT_EQ(std::get<1>(*build.permissions).at("pages"), "write");
  EXPECT_EQ(std::get<0>(*wf->jobs.at("all").permissions), "read-all");
  EXPECT_TRUE(wf->jobs.at("empty").steps.empty());
  EXPECT_FALSE(wf->jobs.at("empty").permissions);
}

TEST(CiWorkflow, RefusalsNameTheFault) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"jobs: {}\njobs: {}\n", "duplicate field `jobs`"},
      {"jobs:\n  a:\n    steps: {run: x}\n", "invalid type: a map, expected a sequence"},
      {"jobs:\n  a: [1]\n", "invalid type: a sequence, expected struct Job"},
      {"- 1\n", "invalid type: a sequence, expected struct Workflow"},
      {"jobs:\n  a:\n    steps:\n      - {name: {x: 1}}\n", "invalid type: a map, expected a string"},
      {"jobs:\n  a:\n    steps:\n      - {1: x}\n", "invalid type: an integer, expected field identifier"},
      {"jobs:\n  a:\n    permissions: [read]\n", "data did not match any variant of untagged enum Permissions"},
  };
  for (const auto& c : cases) {
    auto wf = read(c.text);
    // `error()` may be asked only when there is no value, so a text that reads ends the test here.
    ASSERT_FALSE(wf.has_value()) << c.text;
    EXPECT_EQ(wf.error().message, c.message);
  }
  // An empty document and a null `jobs` are both accepted, unlike a value of the wrong type.
  EXPECT_TRUE(read("").has_value());
  EXPECT_TRUE(read("jobs:\n").has_value());
}

// The name wins over `uses`, and `uses` over `run`; a script shown as the name loses its trap
// prefix and the white space around it.
TEST(CiWorkflow, StepDisplay) {
  const std::string trap(flush::kTrapPrefix);
  auto step = [](std::optional<std::string> name, std::optional<std::string> uses, std::optional<std::string> run) {
    Step s;
    s.name = std::move(name);
    s.uses = std::move(uses);
    s.run = std::move(run);
    return s;
  };
  const struct {
    Step step;
    const char* display;
  } cases[] = {
      {step("Build", std::nullopt, "make"), "Build"},
      {step(std::nullopt, "actions/checkout@v4", "make"), "actions/checkout@v4"},
      {step(std::nullopt, std::nullopt, trap + " make all \n"), "make all"},
      {Step{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.step.display(), c.display);
}

class CiWorkflowDeclared : public ::testing::Test {
 protected:
  // Each call replaces the previous file. The stream is a temporary, so the text is flushed and
  // closed before the path returns.
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_.path() / "w.yml";
    std::ofstream(path) << text;
    return "w.yml";
  }
  vorn_test::TempDir dir_;
};

TEST_F(CiWorkflowDeclared, ListsStepsAndRemoteOnlyJobs) {
  const auto rel = write(R"(
jobs:
  build:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - {name: Test, run: make test}
      - {id: lint, run: make lint}
      - run: "  ./script  "
  gated:
    steps:
      - run: a
      - {id: vorn-unsupported-runner, run: b}
      - run: c
  deploy:
    steps:
      - uses: actions/deploy-pages@v4
  nothing:
)");
  const auto d = declared(dir_.path(), rel);
  using V = std::vector<DeclaredStep>;
  // A step's key is its id, or else its zero-based position as text: `lint` takes the third place,
  // so the script after it is "3".
  EXPECT_EQ(d.steps.at("build"),
            (V{{"0", "actions/checkout@v4"}, {"1", "Test"}, {"lint", "make lint"}, {"3", "./script"}}));
  // The gate's own step is left out but still holds position 1, so `c` stays "2".
  EXPECT_EQ(d.steps.at("gated"), (V{{"0", "a"}, {"2", "c"}}));
  EXPECT_TRUE(d.steps.at("nothing").empty());
  EXPECT_EQ(d.remote_only, (std::map<std::string, std::string>{
                               {"deploy", "uses actions/deploy-pages: deploys to GitHub Pages"}}));
}

TEST_F(CiWorkflowDeclared, UnreadableFilesGiveNothing) {
  // The last text is valid YAML, but its one bad `permissions` value empties the whole result.
  for (const char* text : {"on: push\n", "", "jobs: [\n", "jobs:\n  a:\n    permissions: [x]\n"}) {
    const auto rel = write(text);
    EXPECT_EQ(declared(dir_.path(), rel), Declared{}) << text;
  }
  EXPECT_EQ(declared(dir_.path(), "missing.yml"), Declared{});
}

// The file a workflow path names must lie in the snapshot: a link that
// leads out of it gives nothing, whatever it points to; one within it is read.
TEST_F(CiWorkflowDeclared, LinksOutOfTheDirectoryGiveNothing) {
  // Both files hold the same text, so only their location can make the results differ.
  const std::string steps = "jobs:\n  a:\n    steps:\n      - run: leaked\n";
  vorn_test::TempDir outside;
  std::ofstream(outside.path() / "w.yml") << steps;
  const auto snap = dir_.path() / "snap";
  std::filesystem::create_directories(snap / "real");
  std::ofstream(snap / "real/w.yml") << steps;
  std::filesystem::create_symlink(outside.path() / "w.yml", snap / "file-out.yml");
  std::filesystem::create_symlink("/etc/passwd", snap / "passwd.yml");
  std::filesystem::create_directory_symlink(outside.path(), snap / "dir-out");
  // A relative link target resolves from the link's own directory, here to `snap/real/w.yml`.
  std::filesystem::create_symlink("real/w.yml", snap / "inside.yml");
  const Declared leaked{{{"a", {{"0", "leaked"}}}}, {}};
  const struct {
    const char* relative;
    bool read;
  } cases[] = {{"file-out.yml", false}, {"passwd.yml", false}, {"dir-out/w.yml", false},
               {"inside.yml", true},    {"real/w.yml", true}};
  for (const auto& c : cases) EXPECT_EQ(declared(snap, c.relative), c.read ? leaked : Declared{}) << c.relative;
}

TEST_F(CiWorkflowDeclared, TheReaderStopsAtItsBound) {
  const std::string head = "jobs:\n  a:\n    steps:\n      - run: x\n";
  const struct {
    std::uint64_t size;
    bool read;
  } cases[] = {{kMaxWorkflowBytes, true}, {kMaxWorkflowBytes + 1, false}};
  for (const auto& c : cases) {
    // Pads with a YAML comment so the content stays valid at any size. The 2 stands for the "#"
    // and the final line feed: with a head of 37 bytes, the filler is `c.size` - 39.
    const auto rel = write(head + "#" + std::string(c.size - head.size() - 2, 'x') + "\n");
    ASSERT_EQ(std::filesystem::file_size(dir_.path() / rel), c.size);
    auto text = read_file(dir_.path() / rel);
    EXPECT_EQ(text.has_value(), c.read) << c.size;
    if (!text) {
      EXPECT_EQ(text.error().text(), "larger than the 16 MiB a workflow file may have");
    }
    EXPECT_EQ(declared(dir_.path(), rel).steps.size(), c.read ? 1u : 0u) << c.size;
  }
  ::mkfifo((dir_.path() / "pipe.yml").c_str(), 0600);
  // Nothing has the pipe open for writing, so a plain blocking open for reading would hang the
  // test; the reader has to refuse without waiting.
  auto pipe = read_file(dir_.path() / "pipe.yml");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "not a regular file");
}

}  // namespace
}  // namespace vorn_service::ci::workflow
