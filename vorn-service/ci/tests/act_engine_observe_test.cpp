// The observation of an engine against its intent, on inspections captured
// from real `docker create` runs of the engine arguments (Debian's engine),
// and on one mutated copy per refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "vorn_service/ci/act_engine_observe.hpp"

namespace {

using namespace engine_test;
namespace obs = ae::observe;
using nlohmann::json;

// Holds recorded inspections to the intent, limits and image proof they were created from. load
// reads one capture into a Fixture, memory and disk pair a capture with its limits, and observe
// hands the whole to observe_engine with the shared registry id and host. The unchanged captures
// must pass first, which is what lets a refusal in the mutation table be blamed on the mutation.
// The last test goes the other way too, with harmless differences that must pass and with limits,
// image or intent that disagree.
struct Fixture {
  json inspect;
  vr::ActEngineIntent intent;
  ae::ActEngineLimits limits;
  ae::manifest::VerifiedEngineImage image;
};

// The limits must be those the capture was made with, because the intent is built from them and
// then compared with the recorded values.
Fixture load(const std::string& name, const ae::ActEngineLimits& limits) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/vorn-service/ci/tests/fixtures/" + name + ".json");
  std::stringstream s;
  s << in.rdbuf();
  // A missing fixture file leaves the stream empty, and parsing empty text throws, so the test
  // fails here instead of going on with no data.
  json w = json::parse(s.str());
  std::optional<vr::ActEngineCacheVolume> cache;
  // A cache that is null in the fixture, or absent, leaves the intent without a volume.
  if (w["cache"].is_string()) cache = vr::ActEngineCacheVolume{w["cache"], "/vorn/cache"};
  // The recorded run id is reused so that the engine name and labels derived from the intent equal
  // those in the capture.
  auto i = intent(limits, 0, cache, w["run_id"]);
  i.engine_image_digest = w["engine_image_digest"];
  auto inspect = w["inspect"];
  // The fixtures were captured with the stand-in pins' registry host.
  inspect[0]["Config"]["Image"] = ae::engine_image_reference(pins().registry_host, i.engine_image_digest);
  // The image's environment and user come from the capture as well, since the container's own are
  // judged against what it inherited from the image.
  return {inspect, i, limits,
          {i.engine_image_digest, w["image_id"], w["image_env"].get<std::vector<std::string>>(), w["image_user"]}};
}

Fixture memory() { return load("inspect_memory", kMemoryLimits); }
Fixture disk() { return load("inspect_disk_cache", kDiskLimits); }

// The inspection is turned back into text because the observer takes Docker's printed output, so
// each mutation also goes through its parser.
ae::Result<vr::ActEngineObservation> observe(const Fixture& f) {
  return obs::observe_engine(f.inspect.dump(), f.intent, kRegistryId, f.image, f.limits, pins().registry_host);
}

TEST(CiEngineObserve, RealInspectionsPass) {
  for (const auto& f : {memory(), disk()}) {
    auto o = observe(f);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->name, f.intent.engine_name());
    EXPECT_EQ(o->engine_id, f.inspect[0]["Id"]);
    EXPECT_EQ(o->image, f.intent.engine_image_digest);
    EXPECT_EQ(o->labels.at("com.brannoc.vorn.act.run-id"), f.intent.run_id);
  }
}

TEST(CiEngineObserve, EveryMutationIsRefused) {
  using Change = std::function<void(json&)>;
  struct Case {
    const char* what;
    bool disk;
    Change change;
    std::string_view message;
  };
  // Both helpers return references. Without the explicit return type the lambda would return a
  // copy, and the changes below would be lost.
  auto hc = [](json& c) -> json& { return c[0]["HostConfig"]; };
  auto cfg = [](json& c) -> json& { return c[0]["Config"]; };
  const std::string_view R = obs::kRefusal;
  // Most rows share one message, so the text in `what` is what identifies a failing row.
  // Inspections that lack a part the observer must read, and the changed command, have messages of
  // their own. Values sit close to the accepted ones where that is telling: 67108865 is 64 MiB
  // (67108864) plus one byte. The exec option cuts both ways: adding it to /run is refused, and so
  // is leaving it off /var/lib/docker in the memory capture, while the disk capture may have no
  // tmpfs there at all.
  const Case cases[] = {
      {"name", false, [](json& c) { c[0]["Name"] = "/vorn-act-other"; }, R},
      {"label value", false, [&](json& c) { cfg(c)["Labels"]["com.brannoc.vorn.act.payload-sha256"] = std::string(64, 'f'); }, R},
      {"missing label", false, [&](json& c) { cfg(c)["Labels"].erase("com.brannoc.vorn.registry"); }, R},
      {"memory", false, [&](json& c) { hc(c)["Memory"] = hc(c)["Memory"].get<std::uint64_t>() + 1; }, R},
      {"swap", false, [&](json& c) { hc(c)["MemorySwap"] = -1; }, R},
      {"quota", false, [&](json& c) { hc(c)["CpuQuota"] = 100000; }, R},
      {"pids", false, [&](json& c) { hc(c)["PidsLimit"] = 100; }, R},
      {"network", false, [&](json& c) { hc(c)["NetworkMode"] = "host"; }, R},
      {"ipc", false, [&](json& c) { hc(c)["IpcMode"] = "host"; }, R},
      {"cgroupns", false, [&](json& c) { hc(c)["CgroupnsMode"] = "host"; }, R},
      {"pid mode", false, [&](json& c) { hc(c)["PidMode"] = "host"; }, R},
      {"not privileged", false, [&](json& c) { hc(c)["Privileged"] = false; }, R},
      {"writable root", false, [&](json& c) { hc(c)["ReadonlyRootfs"] = false; }, R},
      {"log options", false, [&](json& c) { hc(c)["LogConfig"]["Config"]["max-size"] = "10m"; }, R},
      {"log driver", false, [&](json& c) { hc(c)["LogConfig"]["Type"] = "json-file"; }, R},
      {"tmpfs size", false, [&](json& c) { hc(c)["Tmpfs"]["/tmp"] = "rw,nosuid,nodev,size=67108865"; }, R},
      {"tmpfs exec", false, [&](json& c) { hc(c)["Tmpfs"]["/run"] = "rw,exec,nosuid,nodev,size=16777216"; }, R},
      {"data root tmpfs on disk", true, [&](json& c) { hc(c)["Tmpfs"]["/var/lib/docker"] = "rw,exec,nosuid,nodev,size=1048576"; }, R},
      {"data root tmpfs without exec", false,
       [&](json& c) { hc(c)["Tmpfs"]["/var/lib/docker"] = "rw,nosuid,nodev,size=2147483648"; }, R},
      {"entrypoint", false, [&](json& c) { cfg(c)["Entrypoint"] = json::array({"dockerd-entrypoint.sh"}); }, R},
      {"entrypoint missing", false, [&](json& c) { cfg(c).erase("Entrypoint"); }, R},
      {"image", false, [](json& c) { c[0]["Image"] = "sha256:" + std::string(64, '0'); }, R},
      {"image reference", false, [&](json& c) { cfg(c)["Image"] = "docker:dind"; }, R},
      {"bind", false, [&](json& c) { hc(c)["Binds"] = json::array({"/:/host"}); }, R},
      {"bind in mounts", true,
       [](json& c) { c[0]["Mounts"].push_back({{"Type", "bind"}, {"Source", "/"}, {"Destination", "/host"}}); }, R},
      {"volumes from", false, [&](json& c) { hc(c)["VolumesFrom"] = json::array({"other"}); }, R},
      {"port", false, [&](json& c) { hc(c)["PortBindings"] = {{"2375/tcp", json::array({{{"HostPort", "2375"}}})}}; }, R},
      {"DOCKER_HOST", false, [&](json& c) { cfg(c)["Env"].push_back("DOCKER_HOST=tcp://0.0.0.0:2375"); }, R},
      {"image's TLS dir", false,
       [&](json& c) {
         // The entry is rewritten in place through the reference. If the capture had no such
         // variable nothing would change, and the row would fail as an accepted mutation instead
         // of passing unnoticed.
         for (auto& e : cfg(c)["Env"])
           if (e.get<std::string>().starts_with("DOCKER_TLS_CERTDIR=")) e = "DOCKER_TLS_CERTDIR=/certs";
       },
       R},
      {"health check", false, [&](json& c) { cfg(c)["Healthcheck"] = {{"Test", json::array({"CMD", "true"})}}; }, R},
      {"volumes", false, [&](json& c) { cfg(c)["Volumes"]["/data"] = json::object(); }, R},
      {"extra host mount", true, [&](json& c) { hc(c)["Mounts"].push_back({{"Type", "volume"}, {"Target", "/x"}}); }, R},
      // What `docker create` options beyond the engine's own leave in the
      // inspection (--publish-all, --uts host, --userns host, --restart
      // always, --device, --add-host, --sysctl, --cgroup-parent, --env,
      // --user).
      {"publish all", false, [&](json& c) { hc(c)["PublishAllPorts"] = true; }, R},
      {"host UTS namespace", false, [&](json& c) { hc(c)["UTSMode"] = "host"; }, R},
      {"host user namespace", false, [&](json& c) { hc(c)["UsernsMode"] = "host"; }, R},
      {"restart always", false, [&](json& c) { hc(c)["RestartPolicy"] = {{"Name", "always"}, {"MaximumRetryCount", 0}}; }, R},
      {"restart on failure", true,
       [&](json& c) { hc(c)["RestartPolicy"] = {{"Name", "on-failure"}, {"MaximumRetryCount", 3}}; }, R},
      {"device", false,
       [&](json& c) {
         hc(c)["Devices"] = json::array(
             {{{"PathOnHost", "/dev/kmsg"}, {"PathInContainer", "/dev/kmsg"}, {"CgroupPermissions", "rwm"}}});
       },
       R},
      {"device cgroup rule", false, [&](json& c) { hc(c)["DeviceCgroupRules"] = json::array({"c 1:3 rwm"}); }, R},
      {"device request", false,
       [&](json& c) { hc(c)["DeviceRequests"] = json::array({{{"Driver", "nvidia"}, {"Count", -1}}}); }, R},
      {"extra host", false, [&](json& c) { hc(c)["ExtraHosts"] = json::array({"db:10.0.0.2"}); }, R},
      {"sysctl", true, [&](json& c) { hc(c)["Sysctls"] = {{"net.ipv4.ip_forward", "1"}}; }, R},
      {"cgroup parent", false, [&](json& c) { hc(c)["CgroupParent"] = "/machine.slice"; }, R},
      {"extra variable", false, [&](json& c) { cfg(c)["Env"].push_back("HTTP_PROXY=http://10.0.0.1:3128"); }, R},
      {"image variable changed", true,
       [&](json& c) {
         // The variable is still there under its name, so the observer has to compare values to
         // catch this.
         for (auto& e : cfg(c)["Env"])
           if (e.get<std::string>().starts_with("PATH=")) e = "PATH=/tmp:/usr/bin";
       },
       R},
      {"image variable dropped", false,
       [&](json& c) {
         auto& env = cfg(c)["Env"];
         for (auto it = env.begin(); it != env.end(); ++it)
           if (it->get<std::string>().starts_with("PATH=")) {
             env.erase(it);
             // Erasing invalidates the iterator, so the loop must stop here and not advance it.
             break;
           }
       },
       R},
      {"user", false, [&](json& c) { cfg(c)["User"] = "0:0"; }, R},
      {"short id", false, [](json& c) { c[0]["Id"] = c[0]["Id"].get<std::string>().substr(0, 12); }, obs::kNoEngineId},
      {"two containers", false, [](json& c) { c.push_back(c[0]); }, obs::kNotOneEngine},
      {"no mounts", false, [](json& c) { c[0].erase("Mounts"); }, obs::kNoMounts},
      {"no env", false, [&](json& c) { cfg(c).erase("Env"); }, obs::kNoEnv},
      {"other command", false, [&](json& c) { cfg(c)["Cmd"][4] = "containerd"; }, obs::kOtherCommand},
  };
  for (const auto& c : cases) {
    // The capture is loaded afresh for each row, so mutations do not add up.
    Fixture f = c.disk ? disk() : memory();
    c.change(f.inspect);
    auto o = observe(f);
    // An accepted mutation ends the test at once, because there would be no error to compare on
    // the next line.
    ASSERT_FALSE(o) << c.what;
    EXPECT_EQ(o.error(), c.message) << c.what;
  }
}

TEST(CiEngineObserve, PassingVariationsAndPreconditions) {
  // An extra label of the image, a null entrypoint, run-time tmpfs entries
  // listing exactly the expected paths, the ways Docker writes "no restart
  // policy" and "no sysctls", and the environment in another order all pass.
  Fixture f = memory();
  // Labels may be added but not lost or changed: the table above refuses a missing and an altered
  // one.
  f.inspect[0]["Config"]["Labels"]["org.example.extra"] = "yes";
  // A null entrypoint passes, whereas the table refuses an inspection where the key is missing.
  f.inspect[0]["Config"]["Entrypoint"] = nullptr;
  f.inspect[0]["HostConfig"]["RestartPolicy"] = {{"Name", ""}, {"MaximumRetryCount", 0}};
  f.inspect[0]["HostConfig"]["Sysctls"] = json::object();
  auto& env = f.inspect[0]["Config"]["Env"];
  std::reverse(env.begin(), env.end());
  for (const char* p : {"/run", "/tmp", "/var/lib/docker"})
    f.inspect[0]["Mounts"].push_back({{"Type", "tmpfs"}, {"Destination", p}});
  EXPECT_TRUE(observe(f));
  // The same inspection passed a moment ago, so the second /run is the sole cause of the refusal:
  // listing known paths is not enough, each may appear once.
  f.inspect[0]["Mounts"].push_back({{"Type", "tmpfs"}, {"Destination", "/run"}});
  EXPECT_EQ(observe(f).error(), obs::kRefusal);

  // The image's own variables and user are what the engine inherits: an
  // image that sets a user and a variable of the engine's own name gives
  // an engine with that user and the engine's value.
  Fixture u = disk();
  u.image.user = "1000";
  // The container's recorded DOCKER_TLS_CERTDIR stays as it was. The engine's own setting
  // overrides the image's, so this extra entry must not be expected in the container.
  u.image.env.push_back("DOCKER_TLS_CERTDIR=/certs");
  // Refused because the image now says user 1000 while the recorded container does not; setting
  // the container's user on the next line is all it takes to pass.
  EXPECT_EQ(observe(u).error(), obs::kRefusal);
  u.inspect[0]["Config"]["User"] = "1000";
  EXPECT_TRUE(observe(u)) << observe(u).error();
  // An image that sets no PATH gives the container Docker's own.
  Fixture no_path = memory();
  // The container still lists a PATH although the image now names none. It must not be treated as
  // an extra variable, unlike HTTP_PROXY in the table.
  no_path.image.env.clear();
  EXPECT_TRUE(observe(no_path)) << observe(no_path).error();

  Fixture g = disk();
  auto other = g.limits;
  // The inspection and intent still agree with each other and just the limits argument is off by
  // one, so this has its own message and not the general refusal.
  other.pids -= 1;
  EXPECT_EQ(obs::observe_engine(g.inspect.dump(), g.intent, kRegistryId, g.image, other, pins().registry_host).error(),
            obs::kLimitsDiffer);
  auto image = g.image;
  // The inspection is again the passing one; the proof simply belongs to an image the intent does
  // not name.
  image.engine_image_digest = "sha256:" + std::string(64, '4');
  EXPECT_EQ(obs::observe_engine(g.inspect.dump(), g.intent, kRegistryId, image, g.limits, pins().registry_host).error(),
            obs::kOtherManifest);
  auto legacy = g.intent;
  // An intent without a creation profile is refused even though the engine matches it in all else.
  legacy.creation_profile.reset();
  EXPECT_EQ(obs::observe_engine(g.inspect.dump(), legacy, kRegistryId, g.image, g.limits, pins().registry_host).error(),
            ae::kLegacyIntent);
}

}  // namespace
