// What the Docker proxy makes of create bodies and request targets.
#include "vorn_service/docker_proxy_rewrite.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace dp = vorn_service::docker_proxy;
using json = nlohmann::json;

// Signed 64-bit like the integers JSON gives back, so that -1 for no limit can stand beside it in
// a table; 8 * kGiB is 8589934592, more than 32 bits hold.
constexpr std::int64_t kGiB = 1073741824;
using Mounts = std::vector<std::pair<std::string, std::string>>;

// A policy that maps named volumes by a table and adds fixed cache mounts.
class TablePolicy final : public dp::VolumePolicy {
 public:
  TablePolicy(std::map<std::string, std::string> names, std::vector<std::pair<std::string, std::string>> mounts)
      : names_(std::move(names)), mounts_(std::move(mounts)) {}
  std::expected<std::string, dp::IoError> map_volume(const std::string& requested) override {
    // One name makes the lookup itself fail, so that a test can follow the error: the refusal row
    // for broken:/x expects rewrite_create to give up with this very message.
    if (requested == "broken") return std::unexpected(dp::IoError::custom(vorn_base::IoErrorKind::Other, "no engine"));
    auto it = names_.find(requested);
    // A name the table lacks comes back as it was given. That is how plain:/p leaves the rewrite
    // unchanged and without a note, while cache becomes N.
    return it == names_.end() ? requested : it->second;
  }
  // In each pair the path inside the container comes first and the volume's name second. The list
  // is handed back as given, duplicates included, which the cache mount rows below rely on.
  std::expected<std::vector<std::pair<std::string, std::string>>, dp::IoError> injected_mounts() override {
    return mounts_;
  }

 private:
  std::map<std::string, std::string> names_;
  std::vector<std::pair<std::string, std::string>> mounts_;
};

// The note sink captures this, so a Fixture has to stay where it was built: a copy's sink would
// still write to the notes of the first object.
struct Fixture {
  std::vector<std::string> notes;
  dp::ProxySettings settings;
  // The slot here has 2 CPUs (2,000,000,000 nano CPUs) and 8 GiB, the figures behind the
  // expectations of the Ceilings test. Without an argument there are no cache mounts to add.
  explicit Fixture(Mounts mounts = {}) {
    settings.labels = {{"com.brannoc.vorn.run", "r1"}, {"com.brannoc.vorn.job", "7"}};
    settings.nano_cpus = 2'000'000'000;
    settings.memory_limit = 8 * kGiB;
    settings.volumes = std::make_shared<TablePolicy>(std::map<std::string, std::string>{{"cache", "N"}}, mounts);
    settings.note_sink = [this](const std::string& n) { notes.push_back(n); };
  }
  // A refusal is recorded as a failure and gives a null document. The message is streamed only
  // when the expectation fails, which matters because error() may not be read while r holds a
  // value.
  json rewrite(std::string_view kind, const json& body) {
    auto r = dp::rewrite_create(kind, body.dump(), settings);
    EXPECT_TRUE(r) << r.error().message;
    return r ? json::parse(*r) : json();
  }
};

TEST(DockerProxyRewrite, LabelsAndBodies) {
  Fixture f;
  // A body of white space alone is treated as an empty object and still gets its labels. The exact
  // text also fixes the order, job before run, as nlohmann's objects sort their keys.
  auto r = dp::rewrite_create("network", " \n", f.settings);
  EXPECT_EQ(r.value(), R"({"Labels":{"com.brannoc.vorn.job":"7","com.brannoc.vorn.run":"r1"}})");
  // A client may repeat a daemon label if the value agrees: run is r1 in the settings too. The
  // refusals below show the same label with another value.
  EXPECT_EQ(f.rewrite("volume", {{"Labels", {{"mine", "x"}, {"com.brannoc.vorn.run", "r1"}}}})["Labels"]["mine"], "x");

  struct Case {
    std::string body;
    std::string error;  // prefix
  };
  // The slot label is refused although the settings hold no such label, so the check covers more
  // than the two labels being added. The expected "body: " stops there because the parser's own
  // words follow it.
  const Case refusals[] = {
      {"[]", "body is not a JSON object"},
      {"null", "body is not a JSON object"},
      {" 7 ", "body is not a JSON object"},
      {"{", "body: "},
      {R"({"Labels":[]})", "Labels is not an object"},
      {R"({"HostConfig":1})", "HostConfig is not an object"},
      {R"({"Labels":{"com.brannoc.vorn.run":"other"}})", "label com.brannoc.vorn.run belongs to the daemon"},
      {R"({"Labels":{"com.brannoc.vorn.slot":"1"}})", "label com.brannoc.vorn.slot belongs to the daemon"},
      {R"({"HostConfig":{"Privileged":true}})", "privileged containers are not allowed"},
      {R"({"HostConfig":{"Binds":["/etc:/x"]}})", "host bind mounts are not allowed (/etc)"},
      {R"({"HostConfig":{"Mounts":[{"Type":"bind","Source":"/","Target":"/h"}]}})", "host bind mounts are not allowed (/)"},
      {R"({"HostConfig":{"PidMode":"host"}})", "PidMode host is not allowed"},
      {R"({"HostConfig":{"NetworkMode":"host"}})", "NetworkMode host is not allowed"},
      {R"({"HostConfig":{"CapAdd":["SYS_ADMIN"]}})", "CapAdd is not allowed"},
      {R"({"HostConfig":{"Binds":["broken:/x"]}})", "no engine"},
  };
  for (const auto& c : refusals) {
    auto e = dp::rewrite_create("container", c.body, f.settings);
    // An accepted body has to end the test here, since the next line reads error(), which exists
    // only after a refusal.
    ASSERT_FALSE(e) << c.body;
    EXPECT_TRUE(e.error().message.starts_with(c.error)) << e.error().message;
  }
  // What the member tables refuse reaches the rewrite's caller too (the
  // tables themselves are tested with the route table).
  struct Reach {
    std::string_view kind;
    std::string body;
    std::string error;
  };
  // For the trailing text the closing brace is column 13 and the t column 15. The reader takes t
  // and r as the start of true and fails on the a, hence column 17.
  const Reach reaches[] = {
      {"container", R"({"HostConfig":{"DeviceCgroupRules":["c 1:3 mr"]}})", "DeviceCgroupRules is not allowed"},
      {"container", R"({"HostConfig":{"SecurityOpt":["seccomp=unconfined"]}})", "SecurityOpt seccomp=unconfined is not allowed"},
      {"volume", R"({"Name":"v","DriverOpts":{"type":"none","o":"bind","device":"/etc"}})", "volume driver options are not allowed"},
      {"network", R"({"Name":"n","Driver":"macvlan"})", "Driver macvlan is not allowed"},
      {"container", R"({"hostconfig":{"Privileged":true}})", "member hostconfig must be spelled HostConfig"},
      {"container", R"({"Privileged":false,"Privileged":true})", "body: member Privileged is given twice"},
      {"container", R"({"Image":"i"} trailing)", "body: [json.exception.parse_error.101] parse error at line 1, column 17"},
      // An anonymous volume's labels are the run's to give.
      {"container", R"({"HostConfig":{"Mounts":[{"Type":"volume","Target":"/a","VolumeOptions":{"Labels":{"com.brannoc.vorn.run":"x"}}}]}})",
       "label com.brannoc.vorn.run belongs to the daemon"},
  };
  for (const auto& c : reaches) {
    auto e = dp::rewrite_create(c.kind, c.body, f.settings);
    ASSERT_FALSE(e) << c.body;
    EXPECT_TRUE(e.error().message.starts_with(c.error)) << c.body << ": " << e.error().message;
  }
  // What stays allowed: confinement options that add to it, labels of any case.
  const std::pair<std::string_view, std::string> allowed[] = {
      {"container", R"({"HostConfig":{"SecurityOpt":["no-new-privileges"]}})"},
      {"container", R"({"HostConfig":{"CgroupParent":"","MaskedPaths":null,"DeviceCgroupRules":[]}})"},
      {"volume", R"({"Name":"v","Driver":"local","DriverOpts":{}})"},
      {"container", R"({"Labels":{"hostconfig":"x","privileged":"y"}})"},
  };
  for (const auto& [kind, body] : allowed) {
    auto r = dp::rewrite_create(kind, body, f.settings);
    EXPECT_TRUE(r) << body << ": " << r.error().message;
  }

  // A broken body is named by line and column, never by what it holds.
  for (const std::string body : {R"({"Env":["GITHUB_TOKEN=ghp_0123456789abcdef)", R"({"Env":[ghp_0123456789abcdef]})"}) {
    auto e = dp::rewrite_create("container", body, f.settings);
    ASSERT_FALSE(e) << body;
    EXPECT_NE(e.error().message.find("line 1, column"), std::string::npos) << e.error().message;
    // nlohmann's own message quotes the last text it read, which for both bodies would include
    // part of the value. A refusal that passed it on unchanged would fail here.
    EXPECT_EQ(e.error().message.find("ghp_"), std::string::npos) << e.error().message;
  }
}

TEST(DockerProxyRewrite, Ceilings) {
  struct Case {
    json host;
    json want;  // the members that must hold afterwards
  };
  // The slot's 2 CPUs are worth twice the period: with the usual 100000 a quota of 500000 is cut
  // to 200000, with a period of 50000 it becomes 100000, with 10000 it becomes 20000. A NanoCpus
  // of 1.5 is no whole number and gives way to the slot's 2,000,000,000.
  const Case cases[] = {
      {{{"CpuQuota", 50000}}, {{"CpuQuota", 50000}, {"NanoCpus", nullptr}}},
      {{{"NanoCpus", 500'000'000}}, {{"NanoCpus", 500'000'000}}},
      {{{"NanoCpus", 4'000'000'000}}, {{"NanoCpus", 2'000'000'000}}},
      {json::object(), {{"NanoCpus", 2'000'000'000}, {"Memory", 8 * kGiB}}},
      {{{"NanoCpus", 1.5}}, {{"NanoCpus", 2'000'000'000}}},
      {{{"Memory", kGiB}, {"MemorySwap", 512 * 1048576}}, {{"Memory", kGiB}, {"MemorySwap", kGiB}}},
      {{{"Memory", 0}}, {{"Memory", 8 * kGiB}, {"MemorySwap", 8 * kGiB}}},
      // No swap, whatever the container asks: the slot's own container has
      // none, so memory and swap together are the memory.
      {{{"MemorySwap", -1}}, {{"Memory", 8 * kGiB}, {"MemorySwap", 8 * kGiB}}},
      {{{"Memory", kGiB}, {"MemorySwap", 64 * kGiB}}, {{"Memory", kGiB}, {"MemorySwap", kGiB}}},
      {{{"Memory", 16 * kGiB}}, {{"Memory", 8 * kGiB}, {"MemorySwap", 8 * kGiB}}},
      // A CFS period or quota of the container's own keeps its quota within
      // the slot's share of the period; a quota of -1 (none) or a period
      // alone gets the slot's quota.
      {{{"CpuQuota", 500000}}, {{"CpuQuota", 200000}, {"NanoCpus", nullptr}}},
      {{{"CpuPeriod", 50000}}, {{"CpuPeriod", 50000}, {"CpuQuota", 100000}, {"NanoCpus", nullptr}}},
      {{{"CpuQuota", -1}}, {{"CpuQuota", nullptr}, {"NanoCpus", 2'000'000'000}}},
      {{{"CpuQuota", -1}, {"CpuPeriod", 10000}}, {{"CpuQuota", 20000}, {"CpuPeriod", 10000}}},
      {{{"CpuQuota", -1}, {"NanoCpus", 500'000'000}}, {{"CpuQuota", nullptr}, {"NanoCpus", 500'000'000}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    const json host = f.rewrite("container", {{"HostConfig", c.host}})["HostConfig"];
    for (const auto& [k, v] : c.want.items()) {
      // A null in the table means that the member must be gone, not that it holds null. The engine
      // refuses NanoCpus together with a CFS quota or period, so one has to be removed when the
      // other is set.
      if (v.is_null()) EXPECT_FALSE(host.contains(k)) << c.host.dump();
      else EXPECT_EQ(host.value(k, json()), v) << c.host.dump() << " " << k;
    }
  }
}

TEST(DockerProxyRewrite, VolumesAndCacheMounts) {
  Fixture f(Mounts{{"/root/.cache", "vorn-cache-x"}});
  auto host = f.rewrite("container", {{"HostConfig",
                                       {{"Binds", {"cache:/root/.cache:ro", "cache", "plain:/p"}},
                                        {"Mounts", {{{"Type", "volume"}, {"Source", "cache"}, {"Target", "/m"}}}}}}})
                  ["HostConfig"];
  // The bind without a colon is taken as a name with an empty target, and joined again it reads
  // "N:". Options after the target, here ro, are kept.
  EXPECT_EQ(host["Binds"], json({"N:/root/.cache:ro", "N:", "plain:/p"}));
  EXPECT_EQ(host["Mounts"][0]["Source"], "N");
  // /root/.cache is taken by a bind, so no cache mount is added.
  EXPECT_EQ(host["Mounts"].size(), 1u);
  // Binds are mapped before Mounts, and the notes follow that order. The second ends in a space
  // because its bind has no target.
  EXPECT_EQ(f.notes, (std::vector<std::string>{"[vorn] cache volume cache -> N at /root/.cache",
                                               "[vorn] cache volume cache -> N at ",
                                               "[vorn] cache volume cache -> N at /m"}));

  struct Case {
    json body;
    std::size_t added;
  };
  // A trailing slash still takes the path, and so does an entry in Volumes; a mount further down,
  // at /root/.cache/x, does not. Where the path is free both fixed mounts are added, though they
  // share it: they are held against the container's own mounts, not against each other.
  const Case taken[] = {
      {{{"HostConfig", {{"Binds", {"v:/root/.cache/"}}}}}, 0},
      {{{"Volumes", {{"/root/.cache", json::object()}}}}, 0},
      {{{"HostConfig", {{"Binds", {"v:/root/.cache/x"}}}}}, 2},
      {json::object(), 2},
  };
  for (const auto& c : taken) {
    Fixture g(Mounts{{"/root/.cache", "vorn-cache-x"}, {"/root/.cache", "vorn-cache-y"}});
    const json mounts = g.rewrite("container", c.body)["HostConfig"].value("Mounts", json::array());
    EXPECT_EQ(mounts.size(), c.added) << c.body.dump();
  }

  Fixture v;
  EXPECT_EQ(v.rewrite("volume", {{"Name", "cache"}})["Name"], "N");
  EXPECT_EQ(v.notes, std::vector<std::string>{"[vorn] cache volume cache -> N"});
  // The temporary Fixture lives to the end of the full expression, so its settings and the sink
  // pointing into it stay valid during the call.
  EXPECT_EQ(dp::rewrite_create("container", R"({"HostConfig":{"Mounts":3}})", Fixture(Mounts{{"/c", "x"}}).settings)
                .error()
                .message,
            "Mounts is not a list");
  EXPECT_EQ(dp::rewrite_create("container", R"({"HostConfig":{"Binds":["v:/p",7]}})", Fixture().settings).error().message,
            "Binds holds an entry that is not a text");
}

TEST(DockerProxyRewrite, Targets) {
  // A leading v with digits and dots, or with nothing after it, counts as a version when a further
  // segment follows. The x in v1.x and the lone /v1.43 fail that test and stay.
  const std::pair<std::string, std::string> paths[] = {
      {"/v1.43/containers/create?name=a", "/containers/create"},
      {"/v/containers/json", "/containers/json"},
      {"/version", "/version"},
      {"/v1.x/info", "/v1.x/info"},
      {"/v1.43", "/v1.43"},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(dp::api_path(in), out) << in;
  // Malformed escapes stay as they are written. %FF is a proper escape for a byte that is not
  // UTF-8, so it turns into U+FFFD, the three bytes EF BF BD.
  const std::pair<std::string, std::string> decoded[] = {
      {"a+b%2Fc", "a b/c"}, {"%zz", "%zz"}, {"100%", "100%"}, {"%FF", "\xEF\xBF\xBD"}, {"%4", "%4"}};
  for (const auto& [in, out] : decoded) EXPECT_EQ(dp::decode(in), out) << in;
  EXPECT_EQ(dp::join_query("/containers/create", {{"name", "web app"}}), "/containers/create?name=web%20app");
  EXPECT_EQ(dp::join_query("/p", {}), "/p");
  EXPECT_EQ(dp::join_query("/p", {{"k", ""}}), "/p?k=");
  // Pieces are split before they are decoded, so the %3D in x%3Dy becomes part of the value
  // instead of a second separator. The empty piece between the two ampersands is dropped.
  EXPECT_EQ(dp::parse_query("a=1&&b&c=x%3Dy"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
}

}  // namespace
