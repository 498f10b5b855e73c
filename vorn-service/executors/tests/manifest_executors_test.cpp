// Where a manifest app task's GitHub API proxy listens: the decision from one
// `docker network inspect bridge` (the IPAM config's Gateway, else the IPv4
// address of the bridge's host interface, else a refusal that names what was
// looked at), the host's own interfaces, and the failure text of a proxy
// that could not start.

#include "vorn_service/manifest_executors.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace {

using namespace vorn_service::executors;

// The options of a freshly created default bridge.
constexpr std::string_view kFreshOptions =
    R"({"com.docker.network.bridge.default_bridge":"true","com.docker.network.bridge.enable_icc":"true",)"
    R"("com.docker.network.bridge.name":"docker0","com.docker.network.driver.mtu":"1500"})";

std::string inspected(std::string_view config, std::string_view options = kFreshOptions) {
  return "{\"Config\":" + std::string(config) + ",\"Options\":" + std::string(options) + "}\n";
}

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
  std::vector<std::string> asked;
  const InterfaceIpv4Lookup lookup = [&](const std::string& name) -> std::expected<std::vector<std::string>, std::string> {
    asked.push_back(name);
    const auto it = host.find(name);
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

TEST(BridgeGateway, ALongIpamConfigIsCutInTheRefusal) {
  std::string config = "[";
  for (int i = 0; i < 40; ++i) config += std::string(i ? "," : "") + R"({"Subnet":"fd00::/64"})";
  config += "]";
  const InterfaceIpv4Lookup none = [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
    return std::unexpected(std::string("is absent"));
  };
  const auto got = bridge_gateway_from_inspect(inspected(config), none);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find(config.substr(0, kMaxShownBridgeText) + "... names no Gateway"), std::string::npos)
      << got.error();
}

TEST(BridgeGateway, HostInterfacesAreReadFromTheHost) {
  const auto lo = host_interface_ipv4("lo");
  ASSERT_TRUE(lo) << lo.error();
  EXPECT_NE(std::find(lo->begin(), lo->end(), "127.0.0.1"), lo->end());
  EXPECT_EQ(host_interface_ipv4("vorn-no-such0"), std::unexpected(std::string("is absent")));
  EXPECT_EQ(host_interface_ipv4(""), std::unexpected(std::string("is absent")));
}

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

}  // namespace
