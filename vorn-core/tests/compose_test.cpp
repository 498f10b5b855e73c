/*
 * Pins how Compose YAML text becomes a plan: which spellings collapse to the same canonical JSON
 * and digest, which values come out, and the exact wording of each refusal listed here. Whole
 * documents go through parse_and_plan_compose_yaml, by way of plan_of when success is expected or
 * refusal when the error text is wanted. Smaller tests read a fragment with yaml() and hand the
 * value straight to one parser, so they see its rules without the cross-reference checks made on a
 * full document. The last tests plan an example file from the source tree and a document with
 * build arguments. The tests share constants but no mutable state, so their order does not matter.
 */
#include "vorn_core/compose.hpp"

#include <gtest/gtest.h>

#include "vorn_core/compose/yaml.hpp"

namespace vorn_core::compose {
namespace {

// Gives the error's display text, or the word "planned" when the text is accepted. A case that
// unexpectedly succeeds then shows up as a plain string mismatch, and error() is not called on a
// result that holds a value.
std::string refusal(std::string_view text) {
  auto plan = parse_and_plan_compose_yaml(text);
  if (plan) return "planned";
  return plan.error().display();
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. On failure the caller gets a default ComposePlan and carries on, so several
// later checks may fail after the first one; the error text streamed here is the one to read.
ComposePlan plan_of(std::string_view text) {
  auto plan = parse_and_plan_compose_yaml(text);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().display());
  // Moves the plan out of the result, so the caller owns it and may keep references into
  // plan.document for as long as its own variable lives.
  return plan ? std::move(*plan) : ComposePlan{};
}

// Shares its name with the namespace yaml. Lookup of a name before :: ignores functions, so
// yaml::join finds the namespace while yaml("...") calls this helper; both appear in one
// expression in the tests below. A failed read marks the test as failed and yields a default
// YamlValue.
YamlValue yaml(std::string_view text) {
  auto v = read_yaml(text);
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : YamlValue{};
}

// A service with only an image still lists its other members, as null, [] or {}, so an unset
// member is written out rather than left off. Members follow a fixed order that is not
// alphabetical: image comes before build.
constexpr const char* kMinimalJson =
    R"({"name":null,"version":null,"services":{"web":{"image":"app:1","build":null,"profiles":[],"mounts":[],"networks":[],"environment":{},"ports":[],"depends_on":{},"healthcheck":null,"labels":{},"command":null,"entrypoint":null,"working_dir":null,"restart":null,"container_name":null}},"volumes":{},"networks":{}})";

// The canonical form of kRichYaml. Services are sorted, so db comes before web although the YAML
// has web first. The short list depends_on: [db] is filled out to service_started, restart false
// and required true. The tmpfs key becomes a third mount after the two from volumes, with no
// source or read_only. The plain scalar true in the health test becomes the string "true". An
// undeclared internal is null for a volume but false for a network.
constexpr const char* kRichJson =
    R"({"name":null,"version":null,"services":{"db":{"image":"app:1","build":null,"profiles":[],"mounts":[],"networks":[],"environment":{},"ports":[],"depends_on":{},"healthcheck":{"test":["CMD","true"],"interval":null,"timeout":null,"retries":3,"start_period":null,"start_interval":null,"disable":false},"labels":{},"command":null,"entrypoint":null,"working_dir":null,"restart":null,"container_name":null},"web":{"image":"app:1","build":null,"profiles":[],"mounts":[{"kind":"bind","source":"data","target":"/data","read_only":false},{"kind":"volume","source":"cache","target":"/cache","read_only":true},{"kind":"tmpfs","target":"/tmp"}],"networks":["front"],"environment":{},"ports":[],"depends_on":{"db":{"condition":"service_started","restart":false,"required":true}},"healthcheck":null,"labels":{},"command":null,"entrypoint":null,"working_dir":null,"restart":null,"container_name":null}},"volumes":{"cache":{"driver":null,"driver_opts":{},"labels":{},"external":false,"name":null,"internal":null}},"networks":{"front":{"driver":null,"driver_opts":{},"labels":{},"external":false,"name":null,"internal":false}}})";

// Short forms are used on purpose, since the canonical JSON must expand them. The empty values of
// cache and front are null, which is accepted for a named volume or network.
constexpr const char* kRichYaml = R"(
services:
  web:
    image: app:1
    volumes:
      - ./data:/data
      - cache:/cache:ro
    tmpfs: /tmp
    networks: [front]
    depends_on: [db]
  db:
    image: app:1
    healthcheck:
      test: [CMD, true]
      retries: 3
volumes:
  cache:
networks:
  front:
)";

// Compares the JSON byte for byte and the digest as a literal. A change to member order, to null
// against empty, or to a default will fail here, and it also means that digests recorded from
// earlier plans no longer match.
TEST(ComposePlan, GoldenCanonicalJsonAndDigest) {
  const ComposePlan minimal = plan_of("services:\n  web:\n    image: app:1\n");
  EXPECT_EQ(minimal.normalized_json, kMinimalJson);
  EXPECT_EQ(minimal.digest, "sha256:8fdaed1479117934ceb5d3d44f5c45caf8451cbecd7b636b7d19c2df937585c9");
  // The plan carries its own version number, separate from the document's version key, which is
  // null in kMinimalJson.
  EXPECT_EQ(minimal.version, 1u);

  const ComposePlan rich = plan_of(kRichYaml);
  EXPECT_EQ(rich.normalized_json, kRichJson);
  EXPECT_EQ(rich.digest, "sha256:7fa694d22c06b4df471c7453140879c3631f270f4a1c248989e9a7734874c0c7");
  // 71 is the 7 characters of "sha256:" plus 64 hex digits for the 32-byte hash.
  EXPECT_EQ(rich.digest.size(), 71u);
  EXPECT_EQ(rich.document.services.size(), 2u);
}

// Each pair differs in spelling alone. In order: key=value list against mapping, with 1 and '2'
// both read as text; a dependency list against an empty mapping that takes the defaults; a short
// bind mount against the long form, where ./data becomes data and /data/. becomes /data; a merge
// key against the keys written out, with x- entries dropped; and a network list with a repeated
// name against a mapping in another order.
TEST(ComposePlan, SpellingsOfOneMeaningShareADigest) {
  struct Pair {
    const char* a;
    const char* b;
  } same[] = {
      {"services:\n  web:\n    image: x\n    environment: [A=1, B=2]\n",
       "services:\n  web:\n    environment: {B: '2', A: 1}\n    image: x\n"},
      {"services:\n  web:\n    image: x\n    depends_on: [db]\n  db:\n    image: x\n",
       "services:\n  db: {image: x}\n  web:\n    image: x\n    depends_on:\n      db: {}\n"},
      {"services:\n  web:\n    image: x\n    volumes: [./data:/data]\n",
       "services:\n  web:\n    image: x\n    volumes:\n      - {type: bind, source: data, target: /data/.}\n"},
      {"x-base: &b {image: x, restart: always}\nservices:\n  web:\n    <<: *b\n",
       "services:\n  web: {restart: always, image: x, x-note: ignored}\n"},
      {"services:\n  web:\n    image: x\n    networks: [front, back, front]\nnetworks: {front: , back: }\n",
       "services:\n  web:\n    image: x\n    networks: {back: , front: {}}\nnetworks: {back: , front: }\n"},
  };
  for (const auto& p : same) {
    SCOPED_TRACE(p.a);
    // Two refused texts would both give a default plan and so equal digests. The comparison proves
    // something because plan_of has already failed the test in that case.
    EXPECT_EQ(plan_of(p.a).digest, plan_of(p.b).digest);
  }
  // Order of ports is meaning; 30 and 30s are different texts.
  EXPECT_NE(plan_of("services:\n  w: {image: x, ports: ['80', '81']}\n").digest,
            plan_of("services:\n  w: {image: x, ports: ['81', '80']}\n").digest);
  // The integer 30 is turned into the text "30" and is not read as a duration, so it is not
  // matched up with 30s.
  EXPECT_NE(plan_of("services:\n  w: {image: x, healthcheck: {test: t, interval: 30}}\n").digest,
            plan_of("services:\n  w: {image: x, healthcheck: {test: t, interval: 30s}}\n").digest);
}

// The doubled backslashes reach the YAML reader as escapes, so the label value holds a real tab,
// an é, an ESC character and a slash. The services are written as web, Api, db to show that the
// output order does not come from the text.
TEST(ComposePlan, StringEscapesAndOrdering) {
  const ComposePlan plan = plan_of(
      "services:\n  web:\n    image: a/b\n    labels: {k: \"t\\tab\\u00e9\\u001b/\"}\n    command: []\n  Api: {image: x}\n  "
      "db: {image: x}\n");
  EXPECT_NE(plan.normalized_json.find(R"("labels":{"k":"t\tab)" "\xc3\xa9" R"(\u001b/"})"), std::string::npos)
      << plan.normalized_json;
  // An empty command list is kept as [], distinct from the null that kMinimalJson shows for a
  // command that was not given.
  EXPECT_NE(plan.normalized_json.find(R"("command":[])"), std::string::npos);
  EXPECT_NE(plan.normalized_json.find(R"("image":"a/b")"), std::string::npos);
  // Names compare by byte value, so the upper-case A of Api (0x41) sorts before the lower-case d
  // of db (0x64). The search includes the quotes, so it matches a whole name and not part of a
  // longer one.
  const auto api = plan.normalized_json.find("\"Api\"");
  const auto db = plan.normalized_json.find("\"db\"");
  const auto web = plan.normalized_json.find("\"web\"");
  EXPECT_LT(api, db);
  EXPECT_LT(db, web);
}

// Checks the second route to JSON, the conversion of the document to an nlohmann::json value,
// against the canonical text. The default nlohmann object keeps its members sorted by name, so the
// two routes agree on content while their member order differs: a service starts with image in
// normalized_json but with build in the tree.
TEST(ComposePlan, DocumentTreeUsesTheCanonicalNamesSortedByName) {
  const ComposePlan plan = plan_of(kRichYaml);
  const nlohmann::json tree = plan.document;
  // Parsing the text first makes this a comparison of values, so the member order of
  // normalized_json plays no part.
  EXPECT_EQ(nlohmann::json::parse(plan.normalized_json), tree);
  // The first 12 characters are exactly {"name":null; in sorted order name comes ahead of
  // networks, because a sorts before e.
  EXPECT_EQ(tree.dump().substr(0, 12), R"({"name":null)");
  const nlohmann::json web = plan.document.services.at("web");
  // Equality with a two-member object also proves that a tmpfs mount has no source or read_only
  // member in the tree, not even as null.
  EXPECT_EQ(web["mounts"][2], (nlohmann::json{{"kind", "tmpfs"}, {"target", "/tmp"}}));
  EXPECT_EQ(web.begin().key(), "build");  // members in name order
}

// The tables fix some distinctions that are easy to lose. A null service is refused, while a null
// volume or network is accepted; a top-level volumes key with no value is refused too. X-a is not
// an extension key, since the prefix is lower case. An unquoted yes is not a boolean, so external:
// yes is refused. An environment entry has three separate refusals: A is ambiguous, =1 has an
// empty key, and {} has the wrong shape.
TEST(ComposeDocument, RefusalsNameKindPathMessageAndRemedy) {
  // The display text reads "kind at path: message; remedy: remedy". Comparing the whole string
  // checks all four parts, so rewording a message or adding a supported field means editing the
  // cases that quote it.
  struct Case {
    const char* text;
    const char* display;
  } cases[] = {
      {"[1, 2]", "invalid_shape at compose: must be a YAML mapping; remedy: use the documented typed Compose shape"},
      {"x-a: 1\n",
       "invalid_value at services: missing required \"services\" mapping; remedy: correct the value before planning"},
      {"services: {}\n",
       "invalid_value at services: services must not be empty; remedy: correct the value before planning"},
      {"services: {web: {image: x}}\nsecrets: {}\n",
       "unsupported at secrets: unsupported Compose field \"secrets\"; remedy: supported fields are name, version, "
       "services, volumes, networks"},
      {"services: {web: {image: x, privileged: true}}\n",
       "unsupported at services.web.privileged: unsupported Compose field \"services.web.privileged\"; remedy: "
       "supported fields are image, build, profiles, volumes, networks, environment, ports, depends_on, "
       "healthcheck, labels, command, entrypoint, restart, container_name, tmpfs, working_dir"},
      {"services: {web: {image: x, X-a: 1}}\n",
       "unsupported at services.web.X-a: unsupported Compose field \"services.web.X-a\"; remedy: supported fields are "
       "image, build, profiles, volumes, networks, environment, ports, depends_on, healthcheck, labels, command, "
       "entrypoint, restart, container_name, tmpfs, working_dir"},
      {"services:\n  web:\n", "invalid_shape at services.web: must be a YAML mapping; remedy: use the documented typed Compose shape"},
      {"services: {'my web': {image: x}}\n",
       "invalid_value at services.my web: \"my web\" is not a safe Compose identifier; remedy: use a non-empty ASCII "
       "name containing only letters, digits, _, -, or ."},
      // A location made of the document's keys is shown escaped when a key
      // holds a control character, so no escape sequence reaches a terminal.
      {"services: {\"w\\e[2J\": {image: x}}\n",
       "invalid_value at \"services.w\\u{1b}[2J\": \"w\\u{1b}[2J\" is not a safe Compose identifier; remedy: use a "
       "non-empty ASCII name containing only letters, digits, _, -, or ."},
      {"services: {web: {image: ''}}\n",
       "invalid_value at services.web.image: image must not be empty; remedy: correct the value before planning"},
      {"services: {web: {ports: [1]}}\n",
       "invalid_value at services.web: a planned service must declare image or build; remedy: correct the value "
       "before planning"},
      {"services: {web: {build: {dockerfile: D}}}\n",
       "invalid_value at services.web.build.context: missing required \"context\" string; remedy: correct the value "
       "before planning"},
      {"services: {web: {build: /abs}}\n",
       "unsafe_path at services.web.build: path must be a non-empty slash-separated relative path; remedy: use a "
       "relative path contained by the selected root"},
      {"services: {web: {build: a/../b}}\n",
       "unsafe_path at services.web.build: path traversal is not permitted; remedy: use a relative path contained by "
       "the selected root"},
      {"services: {web: {build: 3}}\n",
       "invalid_shape at services.web.build: build must be a relative context string or mapping; remedy: use the "
       "documented typed Compose shape"},
      {"services: {web: {image: x, restart: Always}}\n",
       "unsupported at services.web.restart: unsupported Compose field \"services.web.restart\"; remedy: use no, "
       "always, on-failure, or unless-stopped"},
      {"services: {web: {image: x, restart: false}}\n",
       "unsupported at services.web.restart: unsupported Compose field \"services.web.restart\"; remedy: use no, "
       "always, on-failure, or unless-stopped"},
      {"services: {web: {image: x, container_name: ''}}\n",
       "invalid_value at services.web.container_name: container_name must not be empty; remedy: correct the value "
       "before planning"},
      {"services: {web: {image: x, working_dir: ./app}}\n",
       "unsafe_path at services.web.working_dir: container target must be an absolute slash-separated path; remedy: "
       "give an absolute container path without .. segments"},
      {"services: {web: {image: x, tmpfs: [/ok, tmp]}}\n",
       "unsafe_path at services.web.tmpfs: container target must be an absolute slash-separated path; remedy: give "
       "an absolute container path without .. segments"},
      {"services: {web: {image: x, ports: '80:80'}}\n",
       "invalid_shape at services.web.ports: must be a YAML list; remedy: use the documented typed Compose shape"},
      {"services: {web: {image: x, ports: [~]}}\n",
       "invalid_shape at services.web.ports[0]: must be a scalar string, number, or boolean; remedy: use the "
       "documented typed Compose shape"},
      {"services: {web: {image: x, volumes: [cache:/c]}}\n",
       "ambiguous at services.web.volumes: references undeclared top-level volume \"cache\"; remedy: declare it under "
       "top-level volumes before planning"},
      {"services: {web: {image: x, networks: [n]}}\n",
       "ambiguous at services.web.networks: references undeclared top-level network \"n\"; remedy: declare it under "
       "top-level networks before planning"},
      {"services: {web: {image: x, depends_on: [db]}}\n",
       "ambiguous at services.web.depends_on: references missing service \"db\"; remedy: declare the dependency under "
       "services before planning"},
      {"services: {web: {image: x}}\nvolumes:\n",
       "invalid_shape at volumes: must be a YAML mapping; remedy: use the documented typed Compose shape"},
      {"services: {web: {image: x}}\nvolumes: {v: {internal: true}}\n",
       "unsupported at volumes.v.internal: unsupported Compose field \"volumes.v.internal\"; remedy: supported fields "
       "are driver, driver_opts, labels, external, name"},
      {"services: {web: {image: x}}\nvolumes: {v: [1]}\n",
       "invalid_shape at volumes.v: resource must be null or a mapping; remedy: use the documented typed Compose shape"},
      {"services: {web: {image: x}}\nvolumes: {'my vol': }\n",
       "invalid_value at volumes.my vol: \"my vol\" is not a safe Compose identifier; remedy: use a non-empty ASCII "
       "name containing only letters, digits, _, -, or ."},
      {"services: {web: {image: x}}\nnetworks: {n: {external: yes}}\n",
       "invalid_shape at networks.n.external: must be a boolean; remedy: use the documented typed Compose shape"},
      {"services: {web: {<<: 3, image: x}}\n",
       "invalid_shape at compose: YAML merge values must be mappings; remedy: use the documented typed Compose shape"},
      {"services: {web: {<<: !t {image: x}}}\n",
       "invalid_shape at compose: YAML merge values must be mappings; remedy: use the documented typed Compose shape"},
      {"services: {web: {image: x, environment: [A]}}\n",
       "ambiguous at services.web.environment[0]: list entries must contain an explicit key=value pair; remedy: use "
       "mapping syntax for inherited environment values"},
      {"services: {web: {image: x, environment: ['=1']}}\n",
       "invalid_value at services.web.environment[0]: key must not be empty; remedy: correct the value before planning"},
      {"services: {web: {image: x, environment: {A: }}}\n",
       "invalid_shape at services.web.environment.A: must be a scalar string, number, or boolean; remedy: use the "
       "documented typed Compose shape"},
      {"services: {web: {image: x, labels: }}\n",
       "invalid_shape at services.web.labels: must be a mapping or key=value list; remedy: use the documented typed "
       "Compose shape"},
      {"services: {web: {image: x, command: 3}}\n",
       "invalid_shape at services.web.command: must be a string or list of strings; remedy: use the documented typed "
       "Compose shape"},
      {"services: {web: {image: x, 3: y}}\n",
       "invalid_shape at services.web: mapping keys must be strings; remedy: use the documented typed Compose shape"},
      // Each optional member and each list or map item is refused at its own
      // path, which the reader builds only once it refuses.
      {"services: {web: {image: x, working_dir: [/a]}}\n",
       "invalid_shape at services.web.working_dir: must be a scalar string, number, or boolean; remedy: use the "
       "documented typed Compose shape"},
      {"services: {web: {image: x, container_name: {}}}\n",
       "invalid_shape at services.web.container_name: must be a scalar string, number, or boolean; remedy: use the "
       "documented typed Compose shape"},
      {"services: {web: {image: x, entrypoint: [sh, ~]}}\n",
       "invalid_shape at services.web.entrypoint[1]: must be a scalar string, number, or boolean; remedy: use the "
       "documented typed Compose shape"},
      {"services: {web: {image: x, profiles: [a, [b]]}}\n",
       "invalid_shape at services.web.profiles[1]: must be a scalar string, number, or boolean; remedy: use the "
       "documented typed Compose shape"},
      {"services: {web: {image: x, environment: [A=1, {}]}}\n",
       "invalid_shape at services.web.environment[1]: must be a scalar string, number, or boolean; remedy: use the "
       "documented typed Compose shape"},
      {"services: {web: {image: x, environment: [A=1, B]}}\n",
       "ambiguous at services.web.environment[1]: list entries must contain an explicit key=value pair; remedy: use "
       "mapping syntax for inherited environment values"},
      {"services: {web: {image: x, healthcheck: {test: t, timeout: [1]}}}\n",
       "invalid_shape at services.web.healthcheck.timeout: must be a scalar string, number, or boolean; remedy: use "
       "the documented typed Compose shape"},
      {"services: {web: {image: x, healthcheck: {interval: 1s}}}\n",
       "invalid_value at services.web.healthcheck.test: healthcheck.test must not be empty; remedy: correct the "
       "value before planning"},
      {"services: {db: {image: x}, web: {image: x, depends_on: {db: {required: 1}}}}\n",
       "invalid_shape at services.web.depends_on.db.required: must be a boolean; remedy: use the documented typed "
       "Compose shape"},
      {"services: {web: {image: x, volumes: [{type: bind, source: a, target: /t, read_only: 1}]}}\n",
       "invalid_shape at services.web.volumes[0].read_only: must be a boolean; remedy: use the documented typed "
       "Compose shape"},
      {"services: {web: {image: x}}\nvolumes: {v: {driver: [d]}}\n",
       "invalid_shape at volumes.v.driver: must be a scalar string, number, or boolean; remedy: use the documented "
       "typed Compose shape"},
      {"services: {web: {image: x}}\nnetworks: {n: {internal: 'no'}}\n",
       "invalid_shape at networks.n.internal: must be a boolean; remedy: use the documented typed Compose shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // If a text is accepted, refusal returns "planned", which equals none of the expected strings.
    EXPECT_EQ(refusal(c.text), c.display);
  }
}

// Covers two documents in one stream, a duplicate key, broken indentation and empty text. All four
// share kind, path and remedy, while the message is left unchecked. Well-formed YAML with the
// wrong top-level type, such as [1, 2], is not malformed: the table above expects invalid_shape
// for it.
TEST(ComposeDocument, MalformedYamlAsksForOneMapping) {
  for (const char* text : {"a: 1\n---\nb: 2\n", "services: 1\nservices: 2\n", "a:\n  b: 1\n c: 2\n", ""}) {
    SCOPED_TRACE(text);
    auto plan = parse_and_plan_compose_yaml(text);
    // Must be ASSERT, since the next lines call error(), which needs a result without a value. A
    // failure here ends the whole test, not just the current text.
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind, ComposeErrorKind::MalformedYaml);
    EXPECT_EQ(plan.error().path, "compose");
    EXPECT_EQ(plan.error().remedy, "supply one YAML mapping using Vorn's documented Compose subset");
  }
}

// Looks at the parsed members rather than the JSON. Here build is given once as a plain context
// string and once as a mapping, and api sets both image and build, which is allowed.
TEST(ComposeDocument, AcceptedFormsAndTheirValues) {
  const ComposePlan plan = plan_of(R"(
services:
  web:
    build: .
    restart: no
    working_dir: /app/./src/
    tmpfs: [/run, /tmp]
    volumes: [./conf:/etc/app:ro]
    healthcheck:
    x-anything: {deep: [1]}
  api:
    build: {context: ./svc//api/, dockerfile: build/Dockerfile}
    image: registry.local/api:2
x-top: 1
)");
  const auto& web = plan.document.services.at("web");
  // A build given as a string sets the context, and the Dockerfile name falls back to
  // "Dockerfile".
  EXPECT_EQ(web.build, (BuildSpec{".", "Dockerfile"}));
  // An unquoted no stays the text "no" and does not become false, so it matches one of the
  // accepted restart values. The refusal table shows restart: false being turned down.
  EXPECT_EQ(web.restart, "no");
  // Empty and . segments are dropped along with the trailing slash, so /app/./src/ becomes
  // /app/src.
  EXPECT_EQ(web.working_dir, "/app/src");
  // A healthcheck key with no value counts as not given. An empty mapping would be another matter,
  // since parse_healthcheck demands a test.
  EXPECT_FALSE(web.healthcheck.has_value());
  // Stops the test before mounts is indexed below if there are fewer entries than expected.
  ASSERT_EQ(web.mounts.size(), 3u);
  // The volumes entries come first even though tmpfs is written above them in the YAML. The order
  // is therefore conf from volumes, then /run and /tmp in their list order.
  EXPECT_EQ(web.mounts[0], (MountSpec{MountSpec::Kind::Bind, "conf", "/etc/app", true}));
  EXPECT_EQ(web.mounts[1].target, "/run");
  EXPECT_EQ(web.mounts[2].kind, MountSpec::Kind::Tmpfs);
  const auto& api = plan.document.services.at("api");
  EXPECT_EQ(api.build, (BuildSpec{"svc/api", "build/Dockerfile"}));
  // A tagged scalar is not a string for optional_string.
  EXPECT_EQ(refusal("services: {web: {image: !t x}}\n"),
            "invalid_shape at services.web.image: must be a scalar string, number, or boolean; remedy: use the "
            "documented typed Compose shape");
}

// Calls parse_mount on one entry at a time. In the short form, ./data and . become bind mounts,
// while other sources are taken as volume names, which is why /srv/data fails the identifier rule
// and not a path rule. A third part must be ro or rw. Four parts, an empty source or a lone word
// are refused as ambiguous.
TEST(ComposePieces, MountEntries) {
  // Each entry is YAML text, not a bare mount string. That is why 'cache:/data:' is quoted:
  // without quotes its final colon would make it a mapping key. The entry 3 reaches the parser as
  // an integer and is refused for its shape.
  struct Case {
    const char* entry;
    const char* result;  // "bind|volume|tmpfs source target ro" or the error display
  } cases[] = {
      {"./data:/srv/data", "bind data /srv/data rw"},
      {"cache:/var/cache:ro", "volume cache /var/cache ro"},
      {".:/work", "bind . /work rw"},
      {"/srv/data:/data",
       "invalid_value at e: \"/srv/data\" is not a safe Compose identifier; remedy: use a non-empty ASCII name "
       "containing only letters, digits, _, -, or ."},
      {"data", "ambiguous at e: anonymous or ambiguous short-form mounts are not representable; remedy: use an "
               "explicit bind/volume mapping with source and target"},
      {"a:/b:ro:z", "ambiguous at e: anonymous or ambiguous short-form mounts are not representable; remedy: use an "
                    "explicit bind/volume mapping with source and target"},
      {":/data", "ambiguous at e: anonymous or ambiguous short-form mounts are not representable; remedy: use an "
                 "explicit bind/volume mapping with source and target"},
      {"cache:/data:z", "unsupported at e: unsupported Compose field \"e\"; remedy: short-form mounts support only "
                        ":ro or :rw; use an explicit mapping for other modes"},
      {"'cache:/data:'", "unsupported at e: unsupported Compose field \"e\"; remedy: short-form mounts support only :ro or "
                     ":rw; use an explicit mapping for other modes"},
      {"{type: tmpfs, target: /t, read_only: false}", "tmpfs  /t rw"},
      {"{type: tmpfs, target: /t, source: }", "unsupported at e: unsupported Compose field \"e\"; remedy: tmpfs "
                                              "mounts may set only type and target in this planning foundation"},
      {"{type: tmpfs, target: /t, read_only: true}",
       "unsupported at e: unsupported Compose field \"e\"; remedy: tmpfs mounts may set only type and target in this "
       "planning foundation"},
      {"{type: Bind, source: a, target: /t}",
       "unsupported at e.type: unsupported Compose field \"e.type\"; remedy: use bind, volume, or tmpfs"},
      {"{type: bind, source: a, target: /t, bind: {}}",
       "unsupported at e.bind: unsupported Compose field \"e.bind\"; remedy: nested mount options are not yet "
       "represented in Vorn's plan"},
      {"{type: volume, source: v, target: /t, bind: {x: 1}}", "volume v /t rw"},
      {"{type: bind, source: /srv/data, target: /t}",
       "unsafe_path at e.source: path must be a non-empty slash-separated relative path; remedy: use a relative path "
       "contained by the selected root"},
      {"{type: bind, source: a, target: /t, read_only: 'yes'}",
       "invalid_shape at e.read_only: must be a boolean; remedy: use the documented typed Compose shape"},
      {"{type: bind, target: /t}",
       "invalid_value at e.source: missing required \"source\" string; remedy: correct the value before planning"},
      {"{type: bind, source: a, target: /a/../b}",
       "unsafe_path at e.target: container target must not traverse with ..; remedy: give an absolute container path "
       "without .. segments"},
      {"3", "invalid_shape at e: volume entry must be a string or mapping; remedy: use the documented typed Compose "
            "shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The "e" stands in for the path of the entry, so a fault in a member is reported at e.type or
    // e.source. Volume names are not looked up here: cache passes, though a full document refuses
    // it when no top-level volume declares it.
    auto m = parse_mount(yaml(c.entry), "e");
    std::string got;
    if (m) {
      const char* kind = m->kind == MountSpec::Kind::Bind ? "bind" : m->kind == MountSpec::Kind::Volume ? "volume" : "tmpfs";
      // Flattens the mount into one line to compare it with the table. A tmpfs mount has an empty
      // source, which leaves two spaces in "tmpfs  /t rw".
      got = std::string(kind) + " " + m->source + " " + m->target + (m->read_only ? " ro" : " rw");
    } else {
      got = m.error().display();
    }
    EXPECT_EQ(got, c.result);
  }
}

// The three parsers here share a pattern: a list of names is short for a mapping with default
// settings, and null in place of the whole value is refused by the network and dependency parsers.
TEST(ComposePieces, NetworksDependenciesAndHealthchecks) {
  auto nets = parse_network_refs(yaml("[front, back, front]"), "n");
  ASSERT_TRUE(nets);
  // The result is a set, so the second front disappears and the order written in the YAML is lost.
  EXPECT_EQ(*nets, (std::set<std::string>{"back", "front"}));
  EXPECT_EQ(parse_network_refs(yaml("{front: {aliases: [a]}}"), "n").error().display(),
            "unsupported at n.front: unsupported Compose field \"n.front\"; remedy: per-service network options are "
            "not yet represented; use a name-only network reference");
  // An x- key inside a network reference is refused, unlike one directly under a service, which is
  // ignored. It is reported at the network, n.front, whereas the key weight in the next check is
  // reported at its own path.
  EXPECT_EQ(parse_network_refs(yaml("{front: {x-note: 1}}"), "n").error().path, "n.front");
  EXPECT_EQ(parse_network_refs(yaml("{front: {weight: 1}}"), "n").error().path, "n.front.weight");
  // A reference may carry null or an empty mapping, as the digest test shows with back and front,
  // but not a scalar.
  EXPECT_EQ(parse_network_refs(yaml("{front: 3}"), "n").error().message,
            "network configuration must be null or a mapping");
  EXPECT_EQ(parse_network_refs(yaml("~"), "n").error().message, "networks must be a list or mapping");

  auto deps = parse_dependencies(yaml("{db: {condition: service_healthy, restart: true}, c: {}}"), "d");
  ASSERT_TRUE(deps);
  // The YAML for db leaves required out, so its true comes from the default.
  EXPECT_EQ(deps->at("db"), (DependencySpec{"service_healthy", true, true}));
  EXPECT_EQ(deps->at("c"), DependencySpec{});
  // A null dependency is refused, while the empty mapping given for c above is accepted and means
  // all defaults.
  EXPECT_EQ(parse_dependencies(yaml("{db: }"), "d").error().display(),
            "invalid_shape at d.db: must be a YAML mapping; remedy: use the documented typed Compose shape");
  // Both members are wrong here, and the path shows that condition is the one reported.
  EXPECT_EQ(parse_dependencies(yaml("{db: {condition: service_ready, restart: 1}}"), "d").error().path,
            "d.db.condition");
  EXPECT_EQ(parse_dependencies(yaml("~"), "d").error().message, "depends_on must be a list or mapping");

  auto health = parse_healthcheck(yaml("{test: curl -f localhost, interval: 30, retries: 0}"), "h");
  ASSERT_TRUE(health);
  // A test given as a string is kept whole as a single element and is not split into words. The
  // list form in kRichYaml gives one element for each item.
  EXPECT_EQ(health->test, std::vector<std::string>{"curl -f localhost"});
  EXPECT_EQ(health->interval, "30");
  // Zero retries is a real value and is kept, not treated as unset.
  EXPECT_EQ(health->retries, 0u);
  // Setting disable does not lift the need for a test. Leaving test out gives the same message as
  // an empty one.
  EXPECT_EQ(parse_healthcheck(yaml("{disable: true}"), "h").error().display(),
            "invalid_value at h.test: healthcheck.test must not be empty; remedy: correct the value before planning");
  EXPECT_EQ(parse_healthcheck(yaml("{test: [x], retries: -1}"), "h").error().display(),
            "invalid_shape at h.retries: must be a non-negative integer; remedy: use the documented typed Compose "
            "shape");
}

TEST(ComposeYaml, ScalarTextsAndPaths) {
  struct Num {
    const char* text;
    const char* want;
  } nums[] = {{"8080", "8080"}, {"-3", "-3"},         {"1.5", "1.5"},       {"1.0", "1.0"},
              {"0.5", "0.5"},   {"123456.0", "123456.0"}, {"0.00001", "0.00001"}, {"1e16", "1e16"},
              {"1e-6", "1e-6"}, {"1.5e-7", "1.5e-7"}, {".nan", ".nan"},     {".inf", ".inf"},
              {"-.inf", "-.inf"}, {"false", "false"}, {"'8080'", "8080"},   {"9999999999999999.0", "1e16"},
              {"0.0", "0.0"},   {"-0.0", "-0.0"},     {"1234567890123456.0", "1234567890123456.0"}};
  for (const auto& n : nums) {
    SCOPED_TRACE(n.text);
    auto s = yaml::scalar_string(yaml(n.text), "p");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, n.want);
  }
  // Null, lists, mappings and tagged scalars have no scalar text, so they give an error and not an
  // empty string.
  for (const char* bad : {"~", "[1]", "{a: 1}", "!t x"})
    EXPECT_FALSE(yaml::scalar_string(yaml(bad), "p").has_value()) << bad;

  // The root name compose drops out once a key is joined to it, which is why refusals read "at
  // services" and not "at compose.services".
  EXPECT_EQ(yaml::join("compose", "services"), "services");
  // A dot inside a key is not escaped, so a path is meant for reading and cannot be split back
  // into its keys.
  EXPECT_EQ(yaml::join("services.web.labels", "a.b"), "services.web.labels.a.b");
  EXPECT_EQ(*yaml::normalize_relative_path("./src//app/", "p"), "src/app");
  // When no segment is left, a relative path becomes . and a container path becomes /, as the "//"
  // check below shows; neither becomes empty.
  EXPECT_EQ(*yaml::normalize_relative_path("./", "p"), ".");
  EXPECT_EQ(*yaml::normalize_container_path("/app/./x//", "p"), "/app/x");
  EXPECT_EQ(*yaml::normalize_container_path("//", "p"), "/");
  // A .. segment is refused even where it would stay inside the root, as in a/../b. The last entry
  // is a, one backslash and b, because the separator must be a slash.
  for (const char* bad : {"a/../b", "..", "/x", "", "a\\b"})
    EXPECT_FALSE(yaml::normalize_relative_path(bad, "p").has_value()) << bad;
  for (const char* bad : {"x", "", "/a/../b", "\\a"})
    EXPECT_FALSE(yaml::normalize_container_path(bad, "p").has_value()) << bad;
  // The identifier check looks at which characters are used and that there is at least one, not at
  // where they stand, so .. and a leading dash pass. Non-ASCII letters such as é do not.
  EXPECT_TRUE(yaml::identifier("..", "p").has_value());
  EXPECT_TRUE(yaml::identifier("-x", "p").has_value());
  for (const char* bad : {"", "a b", "caf\xc3\xa9", "a/b"}) EXPECT_FALSE(yaml::identifier(bad, "p").has_value());
}

// Merges are resolved on the value tree after reading, and both sides of each comparison are read
// by the same reader, so the expected result can be written as plain YAML.
TEST(ComposeYaml, MergeKeys) {
  const auto merged = [](const char* text) {
    auto v = yaml::resolve_merges(yaml(text), "compose");
    EXPECT_TRUE(v.has_value());
    return v ? *v : YamlValue{};
  };
  // Own keys win; later merge sources win over earlier ones.
  EXPECT_EQ(merged("b: &b {image: a, restart: always}\ns: {<<: *b, restart: no}\n"),
            yaml("b: {image: a, restart: always}\ns: {restart: no, image: a}\n"));
  EXPECT_EQ(merged("a: &a {image: one}\nb: &b {image: two}\ns: {<<: [*a, *b]}\n"),
            yaml("a: {image: one}\nb: {image: two}\ns: {image: two}\n"));
  // The walk goes down into list items, so a merge key nested in a sequence is resolved as well.
  EXPECT_EQ(merged("l: [{<<: {k: 1}}]\n"), yaml("l: [{k: 1}]\n"));
  // A tagged mapping is left as it is, with its << key still in place. The refusal table has the
  // matching rule that a tagged mapping cannot serve as a merge source.
  EXPECT_EQ(merged("t: !x {<<: {k: 1}}\n"), yaml("t: !x {<<: {k: 1}}\n"));
  // A list of merge sources must hold mappings; the number 1 makes the whole call fail.
  EXPECT_FALSE(yaml::resolve_merges(yaml("s: {<<: [1]}\n"), "compose").has_value());
}

TEST(ComposeYaml, StringMapsAndLists) {
  auto list = yaml::parse_string_map_or_list(yaml("[A=1, B=x=y, C=, A=2]"), "e");
  ASSERT_TRUE(list);
  // Entries are split at the first =, so B=x=y gives B the value x=y, and C= gives an empty
  // string. For a repeated key the later entry wins, which leaves A as 2.
  EXPECT_EQ(*list, (StringMap{{"A", "2"}, {"B", "x=y"}, {"C", ""}}));
  auto map = yaml::parse_string_map_or_list(yaml("{B: 2, A: true}"), "e");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (StringMap{{"A", "true"}, {"B", "2"}}));
  auto cmd = yaml::string_or_list(yaml("[a, 1, true]"), "c");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, (std::vector<std::string>{"a", "1", "true"}));
  // Indexes in paths count from zero, so the null in second place is c[1].
  EXPECT_EQ(yaml::string_or_list(yaml("[a, ~]"), "c").error().path, "c[1]");
  auto m = yaml("{a: -1, b: 1.0, c: '3', d: 0, e: 18446744073709551615}");
  // Refers to the mapping inside m, so m must stay a named variable for as long as mm is used.
  const auto& mm = *m.as_mapping();
  // Only a non-negative integer will do: -1 is negative, 1.0 is a float and '3' is a quoted
  // string, and none of them is converted.
  for (const char* k : {"a", "b", "c"}) EXPECT_FALSE(yaml::optional_u64(mm, k, k).has_value()) << k;
  EXPECT_EQ(**yaml::optional_u64(mm, "d", "d"), 0u);
  // This is 2^64 - 1, the largest unsigned 64-bit value, and it must come through without passing
  // through a signed or floating type. The first * opens the result and the second the optional
  // number inside it.
  EXPECT_EQ(**yaml::optional_u64(mm, "e", "e"), 18446744073709551615ull);
}

}  // namespace
}  // namespace vorn_core::compose

namespace vorn_core::compose {
namespace {

// Reads a file as raw bytes; mode "rb" prevents newline translation on Windows. If the file cannot
// be opened the test is marked as failed and the text is empty, which plan_of then also reports,
// as malformed YAML.
std::string slurp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  std::string out;
  if (!f) return out;
  // The file is read in pieces of up to 4096 bytes, each appended with the count fread returned,
  // so a short last piece adds no stale bytes. A count of zero ends the loop.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}

// VORN_SOURCE_DIR has to be defined by the build as a string naming the source root, so the test
// does not depend on the working directory. The values below mirror
// examples/workspace/compose.yaml, and an edit to that example may need a matching edit here.
TEST(ComposeWholeDocument, ExampleWebServiceWithDatabase) {
  const ComposePlan plan = plan_of(slurp(std::string(VORN_SOURCE_DIR) + "/examples/workspace/compose.yaml"));
  // A reference into plan, which must therefore outlive doc and the service references taken from
  // it.
  const auto& doc = plan.document;
  EXPECT_EQ(doc.name, "demo");
  ASSERT_EQ(doc.services.size(), 2u);
  const auto& web = doc.services.at("web");
  EXPECT_EQ(web.build, (BuildSpec{"web", "Dockerfile"}));
  EXPECT_EQ(web.environment.at("LOG_LEVEL"), "info");  // from the merge key
  // Environment values are held as text, so the port is compared as a string.
  EXPECT_EQ(web.environment.at("PORT"), "8080");
  EXPECT_EQ(web.mounts.size(), 3u);
  EXPECT_EQ(web.depends_on.at("db").condition, "service_healthy");
  EXPECT_EQ(web.command, (std::vector<std::string>{"sh", "-lc", "exec ./server --port 8080"}));
  const auto& db = doc.services.at("db");
  // Guards the -> uses below, since healthcheck is optional and may be empty.
  ASSERT_TRUE(db.healthcheck);
  EXPECT_EQ(db.healthcheck->retries, 5u);
  EXPECT_EQ(db.healthcheck->start_period, "30s");
  EXPECT_EQ(db.mounts.at(0), (MountSpec{MountSpec::Kind::Volume, "pgdata", "/var/lib/postgresql/data", false}));
  EXPECT_EQ(doc.volumes.at("pgdata").labels.at("com.example.purpose"), "database");
  EXPECT_EQ(doc.networks.at("backend").driver, "bridge");
  // Compares against a value that is present and false. A network with no internal key has false
  // here, not an empty value, as kRichJson also shows.
  EXPECT_EQ(doc.networks.at("backend").internal, false);
  // Planning is deterministic.
  EXPECT_EQ(plan.digest, plan_of(slurp(std::string(VORN_SOURCE_DIR) + "/examples/workspace/compose.yaml")).digest);
}

// An unsupported build key refuses the whole document instead of being dropped, so no plan is made
// that leaves out something the author wrote. The path goes down to args itself, and the remedy
// lists the two keys a build mapping accepts.
TEST(ComposeWholeDocument, BuildArgumentsAreOutsideTheSubset) {
  EXPECT_EQ(refusal(R"(
services:
  api:
    build:
      context: .
      args:
        VERSION: "1.2"
    healthcheck:
      test: ["CMD", "curl", "-f", "http://localhost/health"]
)"),
            "unsupported at services.api.build.args: unsupported Compose field \"services.api.build.args\"; remedy: "
            "supported fields are context, dockerfile");
}

}  // namespace
}  // namespace vorn_core::compose
