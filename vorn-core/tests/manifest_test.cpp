/*
 * Checks how a TOML manifest becomes stacks and tasks, and which message comes back when it is
 * refused. Text goes through parse_manifest_toml; outcome reduces the result to one string for the
 * tables of bad input, while parsed hands back the Manifest for tests that look inside it. One
 * large valid manifest covers defaults and normalising, and the tables after it mostly pin
 * complete messages, so rewording an error in the parser means changing the matching rows here.
 * The tests share only constants and helpers, so they can run in any order.
 */
#include "vorn_core/manifest.hpp"

#include <gtest/gtest.h>

namespace vorn_core::manifest {
namespace {

// The first argument names the input in syntax errors, so broken text here reports "vorn.toml is
// not valid TOML: ".
const ManifestRoots kRoots = ManifestRoots::make("vorn.toml", "/ws", "/ws");

std::string outcome(const std::string& text) {
  auto m = parse_manifest_toml(text, kRoots);
  return m ? "ok" : m.error().message;
}

// Uses EXPECT because gtest's ASSERT macros need a void function. After bad text the caller goes
// on with an empty Manifest, so the first failure reported is the one to read.
Manifest parsed(const std::string& text) {
  auto m = parse_manifest_toml(text, kRoots);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  return m ? *m : Manifest{};
}

// Bare keys in body must come before any table header in it, since TOML gives a key to the last
// header above it. The body cannot set `image` again, as a repeated key is a syntax error.
std::string stack(const std::string& body) { return "[stack.api]\nimage = \"app:1\"\n" + body; }

TEST(Manifest, WholeManifest) {
  const Manifest m = parsed(R"(
[stack.web]
dockerfile = "docker/web.Dockerfile"
family = "node"
default = true
workdir = "/srv/app/./src/"
tmpfs = ["/tmp", "/run//cache/:size=64m,ro"]

[stack.web.volumes.node_modules]
destination = "/srv/app/node_modules"
retention = "pinned"

[stack.web.volumes.cache]
scope = "machine"

[stack.web.mounts.src]
source = "."
destination = "/srv/app"

[stack.web.env]
PORT = 8080
RATIO = 0.25
DEBUG = true
NAME = "web"
BIG = 1e20
ONE = 1.0
NEG = -0.0

[stack.web.job_caches."deps.registry_v2"]
volume = "deps"
mode = "shared"

[stack.web.job_caches.build]
destination = "/cache/build"
replicas = 2

[stack.db]
image = "postgres:16"

[stack.mac]
image = "vm:1"
kind = "macos-x64-guest"
acknowledge_macos_license = true

[stack.mac.guest]
version = "sonoma"

[task.test]
cmd = "npm test"
secrets = ["github_token"]
github_api = "proxy"

[task.migrate]
cmd = "./migrate"
stack = "db"
)");
  EXPECT_EQ(m.roots, kRoots);
  ASSERT_EQ(m.stacks.size(), 3u);
  const Stack& web = m.stacks.at("web");
  EXPECT_TRUE(web.is_default);
  EXPECT_EQ(web.workdir, "/srv/app/src");
  ASSERT_EQ(web.volumes.size(), 2u);
  EXPECT_EQ(web.volumes[0].name, "cache");  // byte order of names
  // With no `destination` the volume mounts under /vorn by its name, a path the manifest may not
  // write itself: DestinationRule shows "/vorn/cache" refused.
  EXPECT_EQ(web.volumes[0].mount_at(), "/vorn/cache");
  EXPECT_EQ(web.volumes[0].scope, VolumeScope::Machine);
  EXPECT_EQ(web.volumes[1].mount_at(), "/srv/app/node_modules");
  EXPECT_EQ(web.volumes[1].retention, VolumeRetention::Pinned);
  ASSERT_EQ(web.tmpfs.size(), 2u);
  // The entry splits at the colon: "/run//cache/" is normalised to "/run/cache", the options stay
  // as written, and the first field joins the two again. The `ro` option makes this mount not
  // writable.
  EXPECT_EQ(web.tmpfs[1], (Tmpfs{"/run/cache:size=64m,ro", "/run/cache", false}));
  EXPECT_TRUE(web.tmpfs[0].writable);
  // Env values are stored as text whatever their TOML type. Floats lose the exponent and a
  // trailing ".0": 1e20 is written out in full, 1.0 becomes "1", and -0.0 keeps its sign as "-0".
  EXPECT_EQ(web.env.at("PORT"), "8080");
  EXPECT_EQ(web.env.at("RATIO"), "0.25");
  EXPECT_EQ(web.env.at("DEBUG"), "true");
  EXPECT_EQ(web.env.at("BIG"), "100000000000000000000");
  EXPECT_EQ(web.env.at("ONE"), "1");
  EXPECT_EQ(web.env.at("NEG"), "-0");
  // The quoted key "deps.registry_v2" is one name, not a nested table. Caches come out in name
  // order too, so build is first.
  ASSERT_EQ(web.job_caches.size(), 2u);
  EXPECT_EQ(web.job_caches[0].name, "build");
  EXPECT_EQ(web.job_caches[0].replicas, 2u);
  // This cache sets neither replicas nor scope, so these are defaults. The 4 is filled in although
  // the cache is shared, where writing `replicas` is refused (see JobCaches).
  EXPECT_EQ(web.job_caches[1].replicas, 4u);
  EXPECT_EQ(web.job_caches[1].scope, "repo");
  const Stack& mac = m.stacks.at("mac");
  ASSERT_TRUE(mac.guest);
  // Sets only the version on a default Guest, so the comparison also fails if the parser moves
  // another compared field off its default.
  Guest expected;
  expected.version = "sonoma";
  EXPECT_EQ(*mac.guest, expected);
  EXPECT_FALSE(m.stacks.at("db").guest);
  // The task names no stack, so the parser stores the default one in it. With three stacks, the
  // `default = true` mark on web decides.
  EXPECT_EQ(m.tasks.at("test").stack, "web");
  EXPECT_TRUE(m.tasks.at("test").github_api);
  EXPECT_EQ(m.tasks.at("test").secrets, std::vector<std::string>{"github_token"});
  EXPECT_EQ(m.tasks.at("migrate").stack, "db");
  EXPECT_FALSE(m.tasks.at("migrate").github_api);
}

// Parsing reports one error, so rows with two mistakes fix which check wins. Key x in [stack.b]
// and key y in [stack.a] report a, because stacks are read in name order, not file order. An empty
// env key with an array value reports the key. A guest port of 0 is reported even though the stack
// is not a guest kind, so guest fields are read before the kind is compared. Moving a check in the
// parser can break a row whose own rule did not change.
TEST(Manifest, Refusals) {
  struct Case {
    // Rows built with stack() add their fault to a valid stack. A tmpfs at "/data/" beside a
    // volume at "/data" collides because the two are compared after normalising, and the message
    // shows the normalised path.
    std::string text;
    std::string message;
  } cases[] = {
      {"", "manifest declares no stacks"},
      {"[task.t]\ncmd = \"x\"\n", "manifest declares no stacks"},
      {"project = 1\n", "[manifest] has unknown key \"project\""},
      {"[stacks.a]\n", "[manifest] has unknown key \"stacks\""},
      {"stack = 1\n", "[manifest.stack] must be a table"},
      {"[stack]\na = 1\n", "stack must be a table"},
      {"[stack.b]\nx = 1\n[stack.a]\ny = 1\n", "[stack.a] has unknown key \"y\""},
      {"[stack.a]\nfamily = \"x\"\n", "[stack.a] must set either `dockerfile` or `image`"},
      {"[stack.a]\nimage = \"\"\n", "[stack.a] dockerfile and image must not be empty"},
      {"[stack.a]\nimage = 3\n", "[stack.a] must be a string"},
      {"[stack.a]\nimage = \"--privileged\"\n", "[stack.a] image must not begin with \"-\" or contain control characters"},
      {stack("volumes = 1\n"), "[stack.api.volumes] must be a table"},
      {stack("[stack.api.volumes]\ndata = \"x\"\n"), "volume must be a table"},
      {stack("[stack.api.volumes.data]\nsize = 1\n"), "[volume] has unknown key \"size\""},
      {stack("[stack.api.volumes.\"..\"]\n"), "volume \"..\" must be a single safe path component"},
      {stack("[stack.api.volumes.\"a/b\"]\n"), "volume \"a/b\" must be a single safe path component"},
      {stack("[stack.api.volumes.\"a\\\\b\"]\n"), "volume \"a\\\\b\" must be a single safe path component"},
      {stack("[stack.api.volumes.\"\"]\n"), "volume \"\" must be a single safe path component"},
      {stack("[stack.api.volumes.\"a,b\"]\n"), "volume \"a,b\" cannot be represented safely in a Docker mount option"},
      {stack("[stack.api.volumes.data]\nscope = \"Stack\"\n"), "volume \"data\" has unknown scope \"Stack\""},
      {stack("[stack.api.volumes.data]\nscope = 1\n"), "[volume] must be a string"},
      {stack("[stack.api.volumes.data]\nretention = \"cold\"\n"), "volume \"data\" has unknown retention \"cold\""},
      {stack("[stack.api.volumes.cache]\ndestination = \"data\"\n"),
       "volume \"cache\" has destination \"data\"; it must be an absolute path"},
      {stack("[stack.api.mounts.src]\ndestination = \"/src\"\n"), "[stack.api.mounts.src] must set `source`"},
      {stack("[stack.api.mounts.src]\nsource = \"\"\ndestination = \"/src\"\n"), "mount \"src\" must set `source`"},
      {stack("[stack.api.mounts.src]\nsource = \".\"\n"), "[mount] must set `destination`"},
      {stack("[stack.api.mounts.src]\nsource = \".\"\ndestination = \"/s\"\nreadonly = \"yes\"\n"),
       "[mount] must be a boolean"},
      {stack("[stack.api.mounts.src]\nsource = \"a,src=/\"\ndestination = \"/s\"\n"),
       "mount \"src\" has source \"a,src=/\"; it cannot be represented safely in a Docker mount option"},
      {stack("[stack.api.mounts.src]\nsource = \".\"\ndestination = \"/s\\nx\"\n"),
       "mount \"src\" has destination \"/s\\nx\"; it cannot be represented safely in a Docker mount option"},
      {stack("tmpfs = \"/tmp\"\n"), "[stack.api].tmpfs must be an array of strings"},
      {stack("tmpfs = [\"/tmp\", 1]\n"), "[stack.api].tmpfs must be an array of strings"},
      {stack("tmpfs = [\"/tmp:\"]\n"), "tmpfs \"/tmp:\" has an empty mount option"},
      {stack("tmpfs = [\"/tmp:size=1m,,ro\"]\n"), "tmpfs \"/tmp:size=1m,,ro\" has an empty mount option"},
      {stack("tmpfs = [\"tmp\"]\n"), "tmpfs \"tmp\" has destination \"tmp\"; it must be an absolute path"},
      {stack("tmpfs = [\"/data/\"]\n[stack.api.volumes.data]\ndestination = \"/data\"\n"),
       "[stack.api] mounts /data twice: volume \"data\" and tmpfs"},
      {stack("[stack.api.env]\n\"\" = [1]\n"), "[stack.api.env] has an empty key"},
      {stack("[stack.api.env]\n\"A=B\" = 1\n"), "[stack.api.env] key \"A=B\" must not contain '='"},
      {stack("[stack.api.env]\nWHEN = 1979-05-27\n"), "[stack.api.env] key \"WHEN\" must be a scalar"},
      {stack("[stack.api.env]\nL = [1]\n"), "[stack.api.env] key \"L\" must be a scalar"},
      {stack("[stack.api.env]\nX = inf\n"), "[stack.api.env] key \"X\" must be a scalar"},
      {stack("workdir = \"src\"\n"), "workdir \"api\" has destination \"src\"; it must be an absolute path"},
      {stack("workdir = \"/vorn/src\"\n"), "workdir \"api\" would use vorn's reserved namespace"},
      {stack("kind = \"linux\"\n"), "[stack.api] has unknown kind \"linux\""},
      {stack("acknowledge_macos_license = 1\n"), "[stack.api] must be a boolean"},
      {stack("default = \"yes\"\n"), "[stack.api] must be a boolean"},
      {stack("kind = \"macos-x64-guest\"\n"), "[stack.api] guest requires acknowledge_macos_license = true"},
      {stack("acknowledge_macos_license = true\n"), "[stack.api] sets acknowledge_macos_license without guest kind"},
      {stack("[stack.api.guest]\nversion = \"x\"\n"),
       "[stack.api.guest] is only meaningful with kind = \"macos-x64-guest\""},
      {stack("[stack.api.guest]\nssh_port = 0\n"), "[stack.api.guest] ssh_port must be a positive integer"},
      {stack("kind = \"macos-x64-guest\"\nacknowledge_macos_license = true\n[stack.api.mounts.src]\nsource = \".\"\n"
             "destination = \"/s\"\n[stack.api.job_caches.c]\nmode = 1\n"),
       "[stack.api.mounts] guest cannot see host bind mounts"},
      {stack("kind = \"macos-x64-guest\"\nacknowledge_macos_license = true\n[stack.api.job_caches.c]\nvolume = \"v\"\n"),
       "[stack.api.job_caches] a guest stack starts no job containers"},
      {"[stack.a]\nimage = \"x\"\n[stack.b]\nimage = \"x\"\n[task.t]\ncmd = \"x\"\n",
       "no default stack; mark one with `default = true` or name a stack explicitly"},
      {stack("[task.t]\ncmd = \"x\"\nstack = \"web\"\n"),
       "[task.t] references unknown stack \"web\"; known stacks: [\"api\"]"},
      {stack("[task.t]\nrun = \"x\"\n"), "[task.t] has unknown key \"run\""},
      {stack("[task.t]\nstack = \"api\"\n"), "[task.t] must set `cmd`"},
      {stack("[task.t]\ncmd = 1\n"), "[task.t] must be a string"},
      {stack("[task.t]\ncmd = \"\"\n"), "[task.t] must set `cmd`"},
      {stack("[task.t]\ncmd = \"x\"\nsecrets = \"github_token\"\n"), "[task.t] `secrets` must be an array"},
      {stack("[task.t]\ncmd = \"x\"\nsecrets = [1]\n"), "[task.t] `secrets` entries must be strings"},
      {stack("[task.t]\ncmd = \"x\"\nsecrets = [\"GITHUB_TOKEN\"]\n"),
       "[task.t] declares unknown secret \"GITHUB_TOKEN\"; known secrets: [\"github_token\"]"},
      {stack("[task.t]\ncmd = \"x\"\nsecrets = [\"github_token\", \"github_token\"]\n"),
       "[task.t] declares secret \"github_token\" twice"},
      {stack("[task.t]\ncmd = \"x\"\ngithub_api = true\n"), "[task.t] must be a string"},
      {stack("[task.t]\ncmd = \"x\"\ngithub_api = \"direct\"\n"), "[task.t] `github_api` must be \"proxy\", not \"direct\""},
      {stack("[task]\nt = 1\n"), "task must be a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.message);
  }
  // What follows the prefix is the TOML parser's own wording, so only the prefix is compared.
  const std::string bad = outcome("[stack.a\n");
  EXPECT_TRUE(bad.starts_with("vorn.toml is not valid TOML: ")) << bad;
  // The prefix follows the label given to ManifestRoots::make, here "workspace manifest".
  auto daemon = parse_manifest_toml("x = ", ManifestRoots::make("workspace manifest", "/w", "/w"));
  EXPECT_TRUE(daemon.error().message.starts_with("workspace manifest is not valid TOML: "));
}

// Paths are normalised before the reserved check, so "/x/../vorn" is refused as "/vorn". In
// "/data/../../srv" the first ".." removes data and the second has nothing left to remove, giving
// "/srv"; in the same way "/../" becomes the root, which is refused. Names are compared by whole
// segments from the root, so "/vornx" and "/opt/vorn" are free. The directory /vorn-daemon and its
// heartbeat path are refused, while "/vorn-daemon/logs" is allowed.
TEST(Manifest, DestinationRule) {
  struct Case {
    const char* value;
    // The normalised path, or the word "reserved" for a refusal. The two cannot be confused, since
    // an accepted path starts with a slash.
    const char* result;
  } cases[] = {
      {"/data/../../srv", "/srv"},
      {"/srv/", "/srv"},
      {"/srv/.", "/srv"},
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/vorn-daemon/logs", "/vorn-daemon/logs"},
      {"/vornx", "/vornx"},
      {"/opt/vorn", "/opt/vorn"},
      {"/proc", "/proc"},
      {"/proc/sys/", "/proc/sys"},
      {"/", "reserved"},
      {"/vorn", "reserved"},
      {"/vorn/cache", "reserved"},
      {"/vorn-daemon", "reserved"},
      {"/vorn-daemon/heartbeat", "reserved"},
      {"/vorn-daemon/heartbeat/x", "reserved"},
      {"/x/../vorn", "reserved"},
      {"/../", "reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto d = destination(c.value, "volume", "v");
    if (std::string(c.result) == "reserved") {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, "volume \"v\" would mount inside vorn's reserved namespace");
    } else {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(*d, c.result);
    }
  }
  // The workdir rule is looser: both paths are refused as destinations but accepted here.
  // "/vorn/src" is still refused as a workdir, as a row in Refusals shows.
  for (const char* ok : {"/", "/vorn-daemon"}) EXPECT_EQ(outcome(stack(std::string("workdir = \"") + ok + "\"\n")), "ok");
}

// A float is not taken as a port even when whole, so 2.0 is refused. The unknown key `ip` wins
// over the bad port beside it, so keys are checked before values. `web_port = 2222` alone clashes
// with ssh_port, which means an absent ssh_port counts as 2222.
TEST(Manifest, GuestSettings) {
  // Supplies the kind and the licence acknowledgement a guest needs, placed before the guest
  // header so that they belong to the stack. The body then holds only guest keys.
  const auto guest = [](const std::string& body) {
    return outcome(stack("kind = \"macos-x64-guest\"\nacknowledge_macos_license = true\n[stack.api.guest]\n" + body));
  };
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"cpu_cores = 1000000\n", "ok"},
      {"ssh_port = \"22\"\n", "[stack.api.guest] ssh_port must be a positive integer"},
      {"ssh_port = 2.0\n", "[stack.api.guest] ssh_port must be a positive integer"},
      {"ssh_port = 70000\n", "[stack.api.guest] ssh_port must be between 1 and 65535"},
      {"web_port = 2222\n", "[stack.api.guest] ssh_port and web_port must differ"},
      {"ready_timeout = -1\n", "[stack.api.guest] ready_timeout must be a positive integer"},
      {"ssh_user = \"\"\n", "[stack.api.guest] ssh_user and ssh_host must not be empty"},
      {"ip = \"x\"\nssh_port = 0\n", "[stack.api.guest] has unknown key \"ip\""},
      {"version = 14\n", "[stack.api.guest.version] must be a string"},
      {"payload = 1\n", "[guest.payload] must be a string"},
      // The user and host are ssh and scp operands; an option there runs commands.
      {"ssh_user = \"-oProxyCommand=touch /tmp/x\"\n",
       "[stack.api.guest] ssh_user must be a plain user name ([A-Za-z_][A-Za-z0-9._-], at most 32 bytes)"},
      {"ssh_user = \"a@b\"\n",
       "[stack.api.guest] ssh_user must be a plain user name ([A-Za-z_][A-Za-z0-9._-], at most 32 bytes)"},
      {"ssh_host = \"-oProxyCommand=x\"\n",
       "[stack.api.guest] ssh_host must be a host name without whitespace, \"@\" or a leading \"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(guest(c.body), c.message);
  }
}

TEST(Manifest, NamesAreShownEscapedInRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[stack.\"web\\u001b[31m\"]\nimage = \"-x\"\n",
       "[stack.\"web\\u{1b}[31m\"] image must not begin with \"-\" or contain control characters"},
      {"[stack.api]\nimage = \"app:1\"\n[stack.api.job_caches.\"c\\u001b\"]\nvolume = \"v\"\n",
       "[stack.api.job_caches.\"c\\u{1b}\"] cache name must be 1-64 of [A-Za-z0-9_.-], starting alphanumeric"},
      {"[stack.api]\nimage = \"app:1\"\n[task.\"t\\u0007\"]\nstack = \"api\"\n",
       "[task.\"t\\u{7}\"] must set `cmd`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
  // The names themselves are kept as written.
  const Manifest m = parsed("[stack.\"a\\u001bb\"]\nimage = \"x\"\n[task.\"t\\u0007\"]\ncmd = \"x\"\n");
  // The literal is split because \x takes all the hex digits that follow it; "\x1bb" would be read
  // as one escape.
  EXPECT_TRUE(m.stack("a\x1b" "b").has_value());
  EXPECT_TRUE(m.task("t\a").has_value());
}

// A shared cache with `replicas = "4"` gets the type and range message, so the value is read
// before the mode is considered; with a valid 1 it is told that replicas are for exclusive caches.
// Destinations "/cache" and "/cache/" are the same after normalising, and the blame falls on b,
// the later name.
TEST(Manifest, JobCaches) {
  const auto cache = [](const std::string& body) { return outcome(stack(body)); };
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"[stack.api.job_caches.\"-cache\"]\nvolume = \"v\"\n",
       "[stack.api.job_caches.-cache] cache name must be 1-64 of [A-Za-z0-9_.-], starting alphanumeric"},
      {"[stack.api.job_caches." + std::string(65, 'c') + "]\nvolume = \"v\"\n",
       "[stack.api.job_caches." + std::string(65, 'c') +
           "] cache name must be 1-64 of [A-Za-z0-9_.-], starting alphanumeric"},
      {"[stack.api.job_caches.c]\nreplicas = 2\n", "[stack.api.job_caches.c] must set `volume`, `destination`, or both"},
      {"[stack.api.job_caches.c]\nvolume = \"v\"\nmode = \"shared\"\nreplicas = 1\n",
       "[stack.api.job_caches.c] `replicas` applies only to exclusive caches"},
      {"[stack.api.job_caches.c]\nvolume = \"v\"\nreplicas = 65\n",
       "[stack.api.job_caches.c] `replicas` must be an integer in 1..=64"},
      {"[stack.api.job_caches.c]\nvolume = \"v\"\nmode = \"shared\"\nreplicas = \"4\"\n",
       "[stack.api.job_caches.c] `replicas` must be an integer in 1..=64"},
      {"[stack.api.job_caches.c]\nvolume = \"v/x\"\n", "[stack.api.job_caches.c] `volume` must be a Docker volume name"},
      {"[stack.api.job_caches.c]\ndestination = \"cache\"\n",
       "job cache \"c\" has destination \"cache\"; it must be an absolute path"},
      {"[stack.api.job_caches.c]\nvolume = \"v\"\nscope = \"global\"\n",
       "[stack.api.job_caches.c] `scope` must be machine, repo or workspace, not \"global\""},
      {"[stack.api.job_caches.c]\nvolume = \"v\"\nmode = \"lazy\"\n",
       "[stack.api.job_caches.c] `mode` must be exclusive or shared, not \"lazy\""},
      {"[stack.api.job_caches.a]\ndestination = \"/cache\"\n[stack.api.job_caches.b]\ndestination = \"/cache/\"\n",
       "[stack.api.job_caches.b] maps the same volume or destination as job cache \"a\""},
      {"[stack.api.job_caches.c]\nvolume = \"v\"\nsize = 1\n", "[stack.api.job_caches.c] has unknown key \"size\""},
      {"job_caches = 1\n", "[stack.api.job_caches] must be a table"},
      {"[stack.api.job_caches]\nc = 1\n", "job cache must be a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(cache(c.body), c.message);
  }
}

// A missing default matters only when something needs it. Two unmarked stacks parse here, while
// the same kind of pair with a task that names no stack is refused in Refusals.
TEST(Manifest, Lookups) {
  const Manifest two = parsed("[stack.b]\nimage = \"x\"\n[stack.a]\nimage = \"x\"\n");
  EXPECT_EQ(two.default_stack().error().message,
            "no default stack; mark one with `default = true` or name a stack explicitly");
  EXPECT_EQ(two.task("x").error().message, "no task named \"x\"; known tasks: []");
  // Known names are listed in name order, though b was written first.
  EXPECT_EQ(two.stack("c").error().message, "no stack named \"c\"; known stacks: [\"a\", \"b\"]");
  // The first dereference opens the result, the second reaches the stack through what it holds.
  EXPECT_EQ((*two.stack("a"))->name, "a");
  const Manifest one = parsed("[stack.c]\nimage = \"x\"\n[task.t]\ncmd = \"x\"\n");
  // A lone stack is the default without a mark, and the task below takes it.
  EXPECT_EQ((*one.default_stack())->name, "c");
  EXPECT_EQ((*one.task("t"))->stack, "c");
  // Two marked defaults read fine while every task names its stack.
  const Manifest both = parsed(
      "[stack.web]\nimage = \"x\"\ndefault = true\n[stack.api]\nimage = \"x\"\ndefault = true\n"
      "[task.t]\ncmd = \"x\"\nstack = \"api\"\n");
  // The clash surfaces when the default is asked for, not while parsing.
  EXPECT_EQ(both.default_stack().error().message, "more than one stack is marked default: [\"api\", \"web\"]");
  const Manifest spaced = parsed("[stack.\"my stack\"]\nimage = \"x\"\n");
  EXPECT_TRUE(spaced.stack("my stack").has_value());
}

}  // namespace
}  // namespace vorn_core::manifest
