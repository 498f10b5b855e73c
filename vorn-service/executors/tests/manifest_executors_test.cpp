// Where a manifest app task's GitHub API proxy listens: the decision from one
// `docker network inspect bridge` (the IPAM config's Gateway, else the IPv4
// address of the bridge's host interface, else a refusal that names what was
// looked at), the host's own interfaces, and the failure text of a proxy
// that could not start; a task's declared secrets and the warning given
// before a task that will likely meet GitHub's anonymous limits.

#include "vorn_service/manifest_executors.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "vorn_service/secret_store.hpp"
#include "vorn_test/support.hpp"

namespace {

using namespace vorn_service::executors;

// The options of a freshly created default bridge.
constexpr std::string_view kFreshOptions =
    R"({"com.docker.network.bridge.default_bridge":"true","com.docker.network.bridge.enable_icc":"true",)"
    R"("com.docker.network.bridge.name":"docker0","com.docker.network.driver.mtu":"1500"})";

// Pastes both arguments in as raw JSON text, without quoting or checking them, so a row can pass
// null, an empty object or a config of the wrong shape. The line feed at the end stands for the
// one the command prints after its output.
std::string inspected(std::string_view config, std::string_view options = kFreshOptions) {
  return "{\"Config\":" + std::string(config) + ",\"Options\":" + std::string(options) + "}\n";
}

// The rows below write this object by hand through inspected(). Comparing the whole format string
// ties the two together: a key renamed in the format alone would leave the table testing output
// that the command no longer gives.
TEST(BridgeGateway, InspectFormatIsOneJsonObjectOfConfigAndOptions) {
  EXPECT_EQ(kBridgeInspectFormat, R"({"Config":{{json .IPAM.Config}},"Options":{{json .Options}}})");
}

TEST(BridgeGateway, DecisionTable) {
  // The host in these rows: docker0 and br-custom with addresses, a bridge
  // without any IPv4 address; every other name is absent.
  const std::map<std::string, std::vector<std::string>> host = {
      {"docker0", {"172.17.0.1"}},
      {"br-custom", {"10.9.0.1"}},
      {"two", {"192.168.5.1", "172.18.0.1"}},
      {"bare", {}},
  };
  // The lookup holds this vector by reference and adds each name it is asked for, which lets a row
  // check not just the answer but whether the host was consulted at all.
  std::vector<std::string> asked;
  const InterfaceIpv4Lookup lookup = [&](const std::string& name) -> std::expected<std::vector<std::string>, std::string> {
    asked.push_back(name);
    const auto it = host.find(name);
    // The error is a phrase, not a sentence: the refusal puts it after the interface name, as in
    // "host interface docker9 is absent".
    if (it == host.end()) return std::unexpected(std::string("is absent"));
    return it->second;
  };
  struct Row {
    const char* what;
    std::string output;
    std::expected<std::string, std::string> want;
    std::vector<std::string> asked;  // the interfaces looked up
  } rows[] = {
      {"gateway present", inspected(R"([{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"}])"), "172.17.0.1", {}},
      {"gateway present wins over the interface",
       inspected(R"([{"Subnet":"172.30.0.0/16","Gateway":"172.30.0.1"}])"), "172.30.0.1", {}},
      {"an IPv6 entry first, then the IPv4 gateway",
       inspected(R"([{"Subnet":"fd00::/64","Gateway":"fd00::1"},{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"}])"),
       "172.17.0.1", {}},
      {"subnet only, the interface has an address", inspected(R"([{"Subnet":"172.17.0.0/16"}])"), "172.17.0.1",
       {"docker0"}},
      {"subnet only, the address inside the subnet first",
       inspected(R"([{"Subnet":"172.18.0.0/16"}])", R"({"com.docker.network.bridge.name":"two"})"), "172.18.0.1",
       {"two"}},
      {"no subnet to prefer, the first address", inspected("null", R"({"com.docker.network.bridge.name":"two"})"),
       "192.168.5.1", {"two"}},
      {"subnet only, the interface missing",
       inspected(R"([{"Subnet":"172.17.0.0/16"}])", R"({"com.docker.network.bridge.name":"docker9"})"),
       std::unexpected(std::string("Docker network bridge has no IPv4 gateway: its IPAM config "
                                   R"([{"Subnet":"172.17.0.0/16"}])"
                                   " names no Gateway, and host interface docker9 is absent")),
       {"docker9"}},
      {"subnet only, the interface has no IPv4 address",
       inspected(R"([{"Subnet":"172.17.0.0/16"}])", R"({"com.docker.network.bridge.name":"bare"})"),
       std::unexpected(std::string("Docker network bridge has no IPv4 gateway: its IPAM config "
                                   R"([{"Subnet":"172.17.0.0/16"}])"
                                   " names no Gateway, and host interface bare has no IPv4 address")),
       {"bare"}},
      {"a non-default bridge name option",
       inspected(R"([{"Subnet":"10.9.0.0/24"}])", R"({"com.docker.network.bridge.name":"br-custom"})"), "10.9.0.1",
       {"br-custom"}},
      {"no name option, docker0", inspected(R"([{"Subnet":"172.17.0.0/16"}])", "{}"), "172.17.0.1", {"docker0"}},
      {"null options, docker0", inspected(R"([{"Subnet":"172.17.0.0/16"}])", "null"), "172.17.0.1", {"docker0"}},
      {"a zero gateway is no gateway", inspected(R"([{"Subnet":"172.17.0.0/16","Gateway":"0.0.0.0"}])"),
       "172.17.0.1", {"docker0"}},
      {"malformed: not JSON", "{{range .IPAM.Config}}\n",
       std::unexpected(std::string("docker network inspect bridge gave unreadable output: not JSON")), {}},
      {"malformed: empty", "",
       std::unexpected(std::string("docker network inspect bridge gave unreadable output: not JSON")), {}},
      {"malformed: no options", R"({"Config":[]})",
       std::unexpected(
           std::string("docker network inspect bridge gave unreadable output: not an object of Config and Options")),
       {}},
      {"malformed: config not a list", inspected(R"({"Subnet":"172.17.0.0/16"})"),
       std::unexpected(std::string("docker network inspect bridge gave unreadable output: the IPAM config is not a list")),
       {}},
      {"malformed: a gateway that is not text", inspected(R"([{"Gateway":17}])"),
       std::unexpected(std::string("docker network inspect bridge gave unreadable output: an IPAM Gateway is not text")),
       {}},
      {"malformed: a bridge name that is not text", inspected("[]", R"({"com.docker.network.bridge.name":1})"),
       std::unexpected(std::string("docker network inspect bridge gave unreadable output: the option "
                                   "com.docker.network.bridge.name is not text")),
       {}},
  };
  for (const auto& row : rows) {
    asked.clear();
    EXPECT_EQ(bridge_gateway_from_inspect(row.output, lookup), row.want) << row.what;
    EXPECT_EQ(asked, row.asked) << row.what;
  }
}

// Forty entries of 22 characters, 39 commas and two brackets make a config of 921 characters, so
// the test depends on kMaxShownBridgeText staying below that. No entry names a Gateway and the
// lookup finds nothing, which is what leads to the refusal.
TEST(BridgeGateway, ALongIpamConfigIsCutInTheRefusal) {
  std::string config = "[";
  for (int i = 0; i < 40; ++i) config += std::string(i ? "," : "") + R"({"Subnet":"fd00::/64"})";
  config += "]";
  const InterfaceIpv4Lookup none = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
    return std::unexpected(std::string("is absent"));
  };
  const auto got = bridge_gateway_from_inspect(inspected(config), none);
  ASSERT_FALSE(got);
  // The cut text must be the config's exact beginning, followed by three dots and then the rest of
  // the sentence, so that the reason after it is still there to read.
  EXPECT_NE(got.error().find(config.substr(0, kMaxShownBridgeText) + "... names no Gateway"), std::string::npos)
      << got.error();
}

// Runs against the real machine, so it needs a loopback interface called lo. The address is
// searched for rather than compared with the whole list, since lo may carry further addresses. An
// empty name gives the same error as an unknown one.
TEST(BridgeGateway, HostInterfacesAreReadFromTheHost) {
  const auto lo = host_interface_ipv4("lo");
  ASSERT_TRUE(lo) << lo.error();
  EXPECT_NE(std::find(lo->begin(), lo->end(), "127.0.0.1"), lo->end());
  EXPECT_EQ(host_interface_ipv4("vorn-no-such0"), std::unexpected(std::string("is absent")));
  EXPECT_EQ(host_interface_ipv4(""), std::unexpected(std::string("is absent")));
}

// The first cause holds no secret and must come through unchanged, JSON quotes included. In the
// second the masker's value ends the text and becomes three asterisks, while the words before it
// stay.
TEST(GithubProxyStartFailure, FixedWordsThenTheCauseWithSecretsMasked) {
  const vorn_service::secrets::SecretMasker masker(std::vector<std::string>{"ghp_secretToken0123456789"});
  EXPECT_EQ(github_proxy_start_failure("Docker network bridge has no IPv4 gateway: its IPAM config "
                                       R"([{"Subnet":"172.17.0.0/16"}])"
                                       " names no Gateway, and host interface docker0 is absent",
                                       masker),
            "GitHub API proxy could not start: Docker network bridge has no IPv4 gateway: its IPAM config "
            R"([{"Subnet":"172.17.0.0/16"}])"
            " names no Gateway, and host interface docker0 is absent");
  EXPECT_EQ(github_proxy_start_failure("bind failed near ghp_secretToken0123456789", masker),
            "GitHub API proxy could not start: bind failed near ***");
}

constexpr std::string_view kPreflightAdvice =
    "anonymous GitHub API calls are limited to 60/hour per IP; declare `github_api = \"proxy\"` on the task (reads "
    "through the host `gh` login, token never enters the container) or run `vorn secret set github_token` (a "
    "fine-grained token with no scopes is enough)";

// The steps share one state directory and their order matters: the first load must run before
// write_secret to see github_token as missing, and the later ones rely on it being stored.
TEST(ManifestTaskSecrets, DeclaredSecretsBecomeTheChildsEnvironmentOrMissingNames) {
  vorn_test::TempDir state;
  const std::vector<std::string> github{"github_token"};
  const auto not_provisioned =
      "[manifest-app-task] warning: secret github_token is not provisioned, so GITHUB_TOKEN is unset; " +
      std::string(kPreflightAdvice);

  auto none = load_manifest_task_secrets(state.path(), github);
  // A declared secret that is not stored is no error: the load succeeds with an empty environment
  // and leaves the name in missing, from which the preflight makes its warning.
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->environment.empty());
  // Missing secrets are reported under their declared name, github_token, while the environment
  // uses the variable name GITHUB_TOKEN.
  EXPECT_EQ(none->missing, github);
  EXPECT_EQ(manifest_task_github_preflight(github, none->missing, "act -j build", false), not_provisioned);
  EXPECT_EQ(manifest_task_github_preflight(github, none->missing, "make", true), not_provisioned)
      << "the missing secret is warned about even for a task behind the proxy";

  ASSERT_TRUE(vorn_service::secrets::write_secret(state.path(), "github_token", "ghp_declared0123456789"));
  auto stored = load_manifest_task_secrets(state.path(), github);
  ASSERT_TRUE(stored) << stored.error();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stored->environment, (Pairs{{"GITHUB_TOKEN", "ghp_declared0123456789"}}));
  EXPECT_TRUE(stored->missing.empty());
  const auto base = vorn_engine::DockerEngine::docker();
  // Names and values travel apart: names lists only the variables, the pairs hold the values, and
  // the arguments stay equal to those of the base engine. A value placed in the arguments would be
  // visible in the process list.
  const auto [engine, names] = stored->docker_engine(base);
  EXPECT_EQ(names, std::vector<std::string>{"GITHUB_TOKEN"});
  EXPECT_EQ(engine.spec().env_pairs, (Pairs{{"GITHUB_TOKEN", "ghp_declared0123456789"}}));
  EXPECT_EQ(engine.spec().args, base.spec().args) << "the value is never one of the arguments";
  EXPECT_EQ(manifest_task_github_preflight(github, stored->missing, "act -j build", false), std::nullopt);

  // By now github_token is stored, so the second list shows that one unknown name fails the whole
  // load instead of giving back the secrets that are known.
  for (const std::vector<std::string>& declared :
       {std::vector<std::string>{"npm_token"}, std::vector<std::string>{"github_token", "npm_token"}}) {
    EXPECT_EQ(load_manifest_task_secrets(state.path(), declared),
              std::unexpected(std::string("manifest task declares an unknown secret")));
  }

  auto empty = load_manifest_task_secrets(state.path(), {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->environment.empty());
  EXPECT_TRUE(empty->missing.empty());
  const auto [same, no_names] = empty->docker_engine(base);
  EXPECT_EQ(same.spec().env_pairs, base.spec().env_pairs);
  EXPECT_TRUE(no_names.empty());
}

// The word must stand alone and in lower case. A slash, space, hyphen or underscore beside act
// still leaves it a word, so ./act, gh act, run-act and act_runner warn, but a letter beside it
// does not, as in react, actions and actor.
TEST(ManifestTaskSecrets, TheActWarningNeedsTheWordActWithoutTheSecretOrTheProxy) {
  const auto act_warning =
      "[manifest-app-task] warning: this task looks like an act run but does not declare secrets = "
      "[\"github_token\"]; " +
      std::string(kPreflightAdvice);
  struct Row {
    const char* command;
    bool proxy;
    bool warns;
  } rows[] = {
      {"act -j build", false, true}, {"./act", false, true},     {"run-act", false, true},
      {"act_runner", false, true},   {"gh act", false, true},    {"react", false, false},
      {"ACT", false, false},         {"actions", false, false},  {"actor", false, false},
      {"act -j build", true, false}, {"cargo build", false, false}, {"", false, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(manifest_task_github_preflight({}, {}, row.command, row.proxy),
              row.warns ? std::optional<std::string>(act_warning) : std::nullopt)
        << row.command << (row.proxy ? " (proxy)" : "");
}

}  // namespace
