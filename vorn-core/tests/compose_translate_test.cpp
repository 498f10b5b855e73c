/*
 * Checks how Compose YAML text becomes a setup document: the values an accepted text yields and
 * the exact message a refused one gives. A test wraps service lines in a one-service document, or
 * writes out a whole one, and passes it through the translator. Refusals and plain acceptance are
 * compared as strings, while field checks work on the translated document itself. The tests share
 * only the two image constants, so they can run in any order.
 */
#include "vorn_core/compose/translate.hpp"

#include <gtest/gtest.h>

namespace vorn_core::compose::translate {
namespace {

// Sixteen hex digits written four times give the 64 lowercase digits a pinned image needs.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Built from kDigest during initialization, so it must stay below it.
const std::string kImage = "team/app:1.2@sha256:" + kDigest;

// Folds success and failure into one string, so a table can compare either with a single
// EXPECT_EQ.
std::string outcome(const std::string& text) {
  auto doc = parse_and_translate_compose_yaml(text);
  if (!doc) return doc.error().display();
  return "ok";
}

setup::SetupDocument translated(const std::string& text) {
  auto doc = parse_and_translate_compose_yaml(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().display());
  // EXPECT_TRUE records a failure but does not return, so a failed result must not be dereferenced
  // here; the caller goes on with a default document.
  return doc ? *doc : setup::SetupDocument{};
}

// The body lands directly after the image line, so its lines need four spaces to belong to web.
// Text appended at column zero becomes a top-level key instead, as the volumes and networks
// refusals use it.
std::string service(const std::string& body) { return "services:\n  web:\n    image: " + kImage + "\n" + body; }

TEST(ComposeTranslate, MinimalDocument) {
  const auto doc = translated(service(""));
  EXPECT_EQ(doc.version, 1u);
  // std::get throws if the source holds another alternative, so this checks the kind of source as
  // well as the text, tag and digest both kept.
  EXPECT_EQ(std::get<setup::PinnedImage>(doc.app.source).reference, kImage);
  EXPECT_TRUE(doc.app.environment.empty());
  EXPECT_FALSE(doc.app.workdir);
  EXPECT_FALSE(doc.app.command);
  EXPECT_TRUE(doc.app.mounts.empty());
  EXPECT_TRUE(doc.tasks.empty());
  EXPECT_TRUE(doc.files.empty());
}

// Where a text has two faults, the expected message shows which is reported first: the service
// count before top-level volumes, build before ports. A tmpfs entry is numbered after the volumes,
// so with two of those it is reported at volumes[2]. A working_dir of /workspace is not covered by
// a mount at /work, because whole path segments must match.
TEST(ComposeTranslate, RefusedFeaturesInOrder) {
  struct Case {
    std::string text;
    std::string display;
  } cases[] = {
      {"services:\n  web: {image: x}\n  db: {image: x}\nvolumes: {v: }\n",
       "unsupported at services: unsupported Compose field \"services\"; remedy: the setup adapter accepts exactly one "
       "service; split multi-service Compose applications before translation"},
      {service("") + "volumes: {v: }\n",
       "unsupported at volumes: unsupported Compose field \"volumes\"; remedy: top-level named volumes are not "
       "represented by the single-app setup model; use workspace bind mounts"},
      {service("") + "networks: {n: }\n",
       "unsupported at networks: unsupported Compose field \"networks\"; remedy: top-level networks are not "
       "represented by the single-app setup model"},
      {service("    build: .\n    ports: ['80']\n"),
       "unsupported at services.web.build: unsupported Compose field \"services.web.build\"; remedy: the setup adapter "
       "cannot inspect a Compose build context; use a pinned image"},
      {service("    ports: ['80']\n    labels: {a: b}\n"),
       "unsupported at services.web.ports: unsupported Compose field \"services.web.ports\"; remedy: published ports "
       "are not represented by the single-app setup model"},
      {service("    restart: 'no'\n"),
       "unsupported at services.web.restart: unsupported Compose field \"services.web.restart\"; remedy: restart "
       "policy is not represented by the setup model"},
      {service("    entrypoint: []\n"),
       "unsupported at services.web.entrypoint: unsupported Compose field \"services.web.entrypoint\"; remedy: "
       "entrypoint overrides are not represented; retain the image entrypoint"},
      {service("    healthcheck: {test: [x]}\n"),
       "unsupported at services.web.healthcheck: unsupported Compose field \"services.web.healthcheck\"; remedy: "
       "healthcheck lifecycle semantics are not represented by the setup model"},
      {service("    container_name: c\n"),
       "unsupported at services.web.container_name: unsupported Compose field \"services.web.container_name\"; "
       "remedy: setup derives its owned container name from the receipt digest"},
      {"services:\n  web: {image: 'app:1.0'}\n",
       "unsupported at services.web.image: unsupported Compose field \"services.web.image\"; remedy: the setup adapter "
       "requires image: name@sha256:<64 lowercase hex digits>"},
      {"services:\n  web: {image: '--volume=/:/h@sha256:" + kDigest + "'}\n",
       "unsupported at services.web.image: unsupported Compose field \"services.web.image\"; remedy: the setup adapter "
       "requires image: name@sha256:<64 lowercase hex digits>"},
      {service("    volumes: [./a:/a, ./b:/b]\n    tmpfs: /t\n"),
       "unsupported at services.web.volumes[2]: unsupported Compose field \"services.web.volumes[2]\"; remedy: tmpfs "
       "mounts are not represented by the setup model"},
      {service("    volumes: [./src:/work]\n    working_dir: /srv\n"),
       "unsupported at services.web.working_dir: unsupported Compose field \"services.web.working_dir\"; remedy: "
       "working_dir must be covered by a declared workspace bind mount"},
      {service("    volumes: [./src:/work]\n    working_dir: /workspace\n"),
       "unsupported at services.web.working_dir: unsupported Compose field \"services.web.working_dir\"; remedy: "
       "working_dir must be covered by a declared workspace bind mount"},
      {service("    command: make test\n"),
       "unsupported at services.web.command: unsupported Compose field \"services.web.command\"; remedy: only the "
       "exact list [sh, -lc, <nonempty script>] is represented by setup"},
      {service("    command: [sh, -c, x]\n"),
       "unsupported at services.web.command: unsupported Compose field \"services.web.command\"; remedy: only the "
       "exact list [sh, -lc, <nonempty bounded script>] is represented by setup"},
      {service("    command: [sh, -lc, '" + std::string(16385, 'x') + "']\n"),
       "unsupported at services.web.command: unsupported Compose field \"services.web.command\"; remedy: only the "
       "exact list [sh, -lc, <nonempty bounded script>] is represented by setup"},
      {service("    environment: {1X: a}\n"),
       "unsupported at services.web.environment.1X: unsupported Compose field \"services.web.environment.1X\"; "
       "remedy: setup environment names must be shell identifiers and values must be bounded without NUL"},
      // Mount paths are placed inside a Docker `--mount` option.
      {service("    volumes: ['./a,src=/:/w']\n"),
       "unsafe_path at services.web.volumes[0].source: path cannot be represented as a safe setup workspace-relative "
       "path; remedy: use a relative path contained by the selected root"},
      {service("    volumes: [{type: bind, source: a, target: \"/w\\nx\"}]\n"),
       "unsafe_path at services.web.volumes[0].target: path cannot be represented as a normalized setup container "
       "path; remedy: give an absolute container path without .. segments"},
  };
  for (const auto& c : cases) {
    // Several cases expect the same message, so the input is what identifies a failing one.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.display);
  }
  // An empty labels map passes, whereas an empty entrypoint list is refused above.
  EXPECT_EQ(outcome(service("    labels: {}\n")), "ok");
}

// A container path is mapped back to a workspace path by replacing the mount's target with its
// source. /work/docs/api lies under both /work and /work/docs; the longer target wins and gives
// docs/api, not src/docs/api. Of two equal targets the later one counts, hence b.
TEST(ComposeTranslate, WorkdirFollowsTheLongestCoveringMount) {
  struct Case {
    std::string body;
    std::string workdir;
  } cases[] = {
      {"    volumes: [./src:/work, ./docs:/work/docs]\n    working_dir: /work/docs/api\n", "docs/api"},
      {"    volumes: [.:/work]\n    working_dir: /work\n", "."},
      {"    volumes: [.:/work]\n    working_dir: /work/x\n", "x"},
      {"    volumes: [{type: bind, source: repo, target: /}]\n    working_dir: /a/b\n", "repo/a/b"},
      {"    volumes: [./a:/w, ./b:/w]\n    working_dir: /w\n", "b"},
      // Any normalized container path is a target, /proc included.
      {"    volumes: ['./a:/proc/sys']\n    working_dir: /proc/sys/x\n", "a/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // An absent workdir equals no string, so a missing value fails here too.
    EXPECT_EQ(translated(service(c.body)).app.workdir, c.workdir);
  }
}

TEST(ComposeTranslate, DevelopmentContainer) {
  // The raw string opens right after the parenthesis, so its first line keeps the four spaces
  // service() relies on.
  const auto doc = translated(service(R"(    volumes:
      - ./:/workspace
      - ./cache:/root/.cache:ro
    working_dir: /workspace/app
    environment:
      - CI=true
      - _TOKEN_FILE=/run/token
    command: [sh, -lc, "make test"]
)"));
  // Only the third list item is kept; sh and -lc are implied.
  EXPECT_EQ(doc.app.command, "make test");
  EXPECT_EQ(doc.app.workdir, "app");
  // Must be an ASSERT, since the next lines index both elements.
  ASSERT_EQ(doc.app.mounts.size(), 2u);
  EXPECT_EQ(doc.app.mounts[0], (setup::WorkspaceMount{".", "/workspace", false}));
  // The :ro suffix sets the last member, which is false for the mount without it; the leading ./
  // is dropped from the source.
  EXPECT_EQ(doc.app.mounts[1], (setup::WorkspaceMount{"cache", "/root/.cache", true}));
  EXPECT_EQ(doc.app.environment.at("CI"), "true");
}

}  // namespace
}  // namespace vorn_core::compose::translate
