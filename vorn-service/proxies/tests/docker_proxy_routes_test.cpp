// What the Docker proxy allows, before it asks the engine anything: the
// route a request matches (or why none), and what each body may hold.
#include "vorn_service/docker_proxy_body.hpp"
#include "vorn_service/docker_proxy_routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace docker_proxy_routes_test {

namespace dp = vorn_service::docker_proxy;
using json = nlohmann::json;

// What the docker command-line tools (28 and 20.10) and docker-compose 1.29
// sent for the commands a CI job runs, as read off the wire: each matches
// its route and names its object.
TEST(DockerProxyRoutes, WhatRealClientsSendMatches) {
  struct Case {
    std::string method;
    std::string target;
    dp::Handling handling;
    // Empty for routes whose path names no object, such as create, list and prune. An object named
    // in the body or in the query, like the image of a pull, does not count here.
    std::optional<std::string> object;
  };
  // The length of a full container id, 64 hexadecimal digits, so that the rows cover references by
  // id as well as by name.
  const std::string id(64, 'a');
  const Case cases[] = {
      {"HEAD", "/_ping", dp::Handling::Relay, std::nullopt},
      {"GET", "/_ping", dp::Handling::Relay, std::nullopt},
      {"GET", "/version", dp::Handling::Relay, std::nullopt},
      {"GET", "/v1.41/info", dp::Handling::Relay, std::nullopt},
      {"GET", "/v1.41/events?since=1797553474&until=1797553475", dp::Handling::Events, std::nullopt},
      {"POST", "/v1.41/containers/create?name=capx-run", dp::Handling::ContainerCreate, std::nullopt},
      {"POST", "/v1.41/containers/" + id + "/attach?stderr=1&stdout=1&stream=1", dp::Handling::Relay, id},
      {"POST", "/v1.41/containers/" + id + "/wait?condition=removed", dp::Handling::Relay, id},
      {"POST", "/v1.41/containers/" + id + "/start", dp::Handling::ContainerStart, id},
      {"POST", "/v1.41/build?dockerfile=Dockerfile&t=capx-img%3A1&version=1", dp::Handling::Build, std::nullopt},
      {"POST", "/v1.41/build?t=a&t=b", dp::Handling::Build, std::nullopt},
      {"GET", "/v1.41/containers/capx-d/json", dp::Handling::Relay, "capx-d"},
      {"POST", "/v1.41/containers/capx-d/exec", dp::Handling::ExecCreate, "capx-d"},
      {"POST", "/v1.41/exec/" + id + "/start", dp::Handling::ExecStart, id},
      {"GET", "/v1.41/exec/" + id + "/json", dp::Handling::Relay, id},
      {"GET", "/v1.41/containers/" + id + "/logs?follow=1&stderr=1&stdout=1&tail=all", dp::Handling::Relay, id},
      {"HEAD", "/v1.41/containers/capx-d/archive?path=%2Ftmp%2Ff.txt", dp::Handling::Relay, "capx-d"},
      {"PUT", "/v1.41/containers/capx-d/archive?noOverwriteDirNonDir=true&path=%2Ftmp", dp::Handling::Relay, "capx-d"},
      {"GET", "/v1.41/containers/capx-d/archive?path=%2Ftmp%2Ff.txt", dp::Handling::Relay, "capx-d"},
      {"DELETE", "/v1.41/containers/capx-d?force=1", dp::Handling::ContainerRemove, "capx-d"},
      {"DELETE", "/v1.41/containers/" + id + "?v=True&link=False&force=False", dp::Handling::ContainerRemove, id},
      {"GET", "/v1.41/networks/capxc_back", dp::Handling::Relay, "capxc_back"},
      {"POST", "/v1.41/networks/create", dp::Handling::NetworkCreate, std::nullopt},
      {"POST", "/v1.41/networks/capxc_back/connect", dp::Handling::NetworkConnect, "capxc_back"},
      {"POST", "/v1.41/networks/capxc_back/disconnect", dp::Handling::NetworkDisconnect, "capxc_back"},
      {"DELETE", "/v1.41/networks/capxc_back", dp::Handling::Relay, "capxc_back"},
      {"GET", "/v1.41/volumes/capxc_data", dp::Handling::Relay, "capxc_data"},
      {"POST", "/v1.41/volumes/create", dp::Handling::VolumeCreate, std::nullopt},
      {"DELETE", "/v1.41/volumes/capxc_data", dp::Handling::VolumeRemove, "capxc_data"},
      {"GET",
       "/v1.41/containers/json?limit=-1&all=0&size=0&trunc_cmd=0&filters=%7B%22label%22%3A+%5B%22com.docker.compose."
       "project%3Dcapxc%22%5D%7D",
       dp::Handling::ContainerList, std::nullopt},
      {"GET", "/v1.41/images/vorn-test-busybox:1/json", dp::Handling::Relay, "vorn-test-busybox:1"},
      {"GET", "/v1.41/images/127.0.0.1:5055/library/docker@sha256:" + id + "/json", dp::Handling::Relay,
       "127.0.0.1:5055/library/docker@sha256:" + id},
      {"POST", "/v1.41/images/vorn-test-busybox:1/tag?repo=docker.io%2Flibrary%2Fcapx-t&tag=1", dp::Handling::ImageTag,
       "vorn-test-busybox:1"},
      {"POST", "/v1.41/images/create?fromImage=127.0.0.1%3A5055%2Fnonexist&tag=1", dp::Handling::ImagePull,
       std::nullopt},
      {"POST", "/v1.41/containers/prune", dp::Handling::Prune, std::nullopt},
      {"POST", "/v1.41/volumes/prune", dp::Handling::Prune, std::nullopt},
      {"POST", "/v1.41/networks/prune", dp::Handling::Prune, std::nullopt},
      {"POST", "/v1.41/images/prune?filters=%7B%22dangling%22%3A%7B%22true%22%3Atrue%7D%7D", dp::Handling::Prune,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = dp::match_request(c.method, c.target);
    // The lines below read through m and its route, so a request that finds no route has to stop
    // the test here, with the reason in the output.
    ASSERT_TRUE(m) << c.method << " " << c.target << ": " << m.error();
    EXPECT_EQ(m->route->handling, c.handling) << c.target;
    // Presence is asserted before the names are compared, because m->object is dereferenced as
    // soon as the row expects one.
    ASSERT_EQ(m->object.has_value(), c.object.has_value()) << c.target;
    if (c.object) {
      EXPECT_EQ(m->object->name, *c.object) << c.target;
    }
    // What the engine receives is what was matched, read again.
    auto again = dp::match_request(c.method, m->target());
    ASSERT_TRUE(again) << m->target();
    // The comparison is made on what was read, not on the text, because the two targets may differ
    // as strings: a + in the filters comes back as %20 and the colon of an image name as %3A.
    // Segments and query still have to agree, or the engine would be asked for something other
    // than what was matched.
    EXPECT_EQ(again->segments, m->segments);
    EXPECT_EQ(again->query, m->query);
  }
}

// Everything a CI job's client does not send is refused, whatever the
// engine would make of it.
TEST(DockerProxyRoutes, EverythingElseIsRefused) {
  struct Case {
    std::string method;
    std::string target;
    // Compared whole, not as a prefix. Where a reason quotes the path, the version prefix and the
    // query are left out, so /v1.41/swarm/init is reported as POST /swarm/init.
    std::string why;
  };
  // Encoded slashes and dots are refused rather than decoded, because a%2Fb or %2e%2e could mean
  // one path to the proxy and another to the engine. In the query, %zz is no escape at all and is
  // called not canonical, while %ff is a valid escape for a byte that is not UTF-8; the two have
  // separate reasons. In the logs row follow and details are accepted, so the reason names x.
  const Case cases[] = {
      // A link alias: the engine reads "own/f" as the container linked as f.
      {"GET", "/v1.41/containers/own/f/json", "GET /containers/own/f/json is not a request the proxy serves"},
      {"PUT", "/v1.41/containers/own/f/archive?path=/", "PUT /containers/own/f/archive is not a request the proxy serves"},
      {"POST", "/v1.41/containers/own/f/update", "POST /containers/own/f/update is not a request the proxy serves"},
      {"DELETE", "/v1.41/containers/own/f", "DELETE /containers/own/f is not a request the proxy serves"},
      {"POST", "/v1.41/swarm/init", "POST /swarm/init is not a request the proxy serves"},
      {"POST", "/v1.41/services/create", "POST /services/create is not a request the proxy serves"},
      {"POST", "/v1.41/plugins/pull?remote=x", "POST /plugins/pull is not a request the proxy serves"},
      {"POST", "/v1.41/commit?container=theirs", "POST /commit is not a request the proxy serves"},
      {"GET", "/v1.41/system/df", "GET /system/df is not a request the proxy serves"},
      {"DELETE", "/v1.41/images/x:1", "DELETE /images/x:1 is not a request the proxy serves"},
      {"GET", "/v1.41/containers/json/", "the target is not a canonical API path"},
      {"GET", "/v1.41//containers/json", "the target is not a canonical API path"},
      {"POST", "/v1.41/build/prune?all=1",
       "POST /build/prune: the build cache carries no labels, so its prune cannot be kept to this run's objects"},
      {"GET", "/v1.41/containers/a%2Fb/json", "the target is not a canonical API path"},
      {"GET", "/v1.41/containers/%2e%2e/json", "the target is not a canonical API path"},
      {"GET", "/v1.41/containers/a%zz/json", "the target is not a canonical API path"},
      {"GET", "/v1.41/containers/json#x", "the target is not a canonical API path"},
      {"GET", "http://docker/v1.41/containers/json", "only origin-form targets are served"},
      {"GET", "/v1.23/containers/json", "API version v1.23 is older than the proxy serves (1.24)"},
      {"POST", "/v1.41/containers/create?name=a&name=b", "POST /containers/create gives the query parameter name twice"},
      {"GET", "/v1.41/containers/x/logs?follow=1&details=1&x=1",
       "GET /containers/x/logs takes no query parameter x"},
      {"POST", "/v1.41/images/create?fromSrc=-", "POST /images/create takes no query parameter fromSrc"},
      {"POST", "/v1.41/containers/x/start?checkpoint-dir=/tmp",
       "POST /containers/x/start takes no query parameter checkpoint-dir"},
      {"GET", "/v1.41/containers/json?filters=%zz", "the query is not canonical"},
      {"GET", "/v1.41/containers/json?filters=%ff", "the query is not UTF-8"},
      {"DELETE", "/v1.41/containers/-x", "container reference -x is not a plain name"},
      {"GET", "/v1.41/volumes/.v", "volume reference .v is not a plain name"},
      {"GET", "/v1.41/images/a%20b/json", "the target is not a canonical API path"},
      {"PATCH", "/v1.41/containers/x/json", "PATCH /containers/x/json is not a request the proxy serves"},
  };
  for (const auto& c : cases) {
    auto m = dp::match_request(c.method, c.target);
    // A row that unexpectedly matches ends the test, since error() on the next line can be read
    // only from a refusal.
    ASSERT_FALSE(m) << c.method << " " << c.target;
    EXPECT_EQ(m.error(), c.why) << c.target;
  }
}

TEST(DockerProxyRoutes, TheEngineGetsWhatWasChecked) {
  auto m = dp::match_request("GET", "/v1.41/containers/web/json?size=1");
  ASSERT_TRUE(m);
  // Passing an id writes it in place of the name and leaves version, action and query alone. This
  // is how a request can go out under the id that was looked up: an id keeps meaning the same
  // container, whereas a name can pass to another one.
  EXPECT_EQ(m->target("0123abc"), "/v1.41/containers/0123abc/json?size=1");
  EXPECT_EQ(m->target(), "/v1.41/containers/web/json?size=1");
  // The query is encoded again from what was read: a "+" the engine reads
  // as a space is sent as one, an encoded letter as the letter.
  auto q = dp::match_request("POST", "/build?t=a+b&network%6Dode=none");
  ASSERT_TRUE(q);
  // %6D is the letter m, so network%6Dode is read as networkmode before the parameter names are
  // checked. An encoded spelling therefore cannot slip by as an unknown name, nor reach the engine
  // in that form.
  EXPECT_EQ(q->target(), "/build?t=a%20b&networkmode=none");
  auto image = dp::match_request("GET", "/images/127.0.0.1:5055/x/json");
  ASSERT_TRUE(image);
  // The slashes of an image reference stay separators, while the colon inside a segment is
  // escaped. The result has to be a target that match_request accepts again, which the first test
  // checks for its image rows.
  EXPECT_EQ(image->target(), "/images/127.0.0.1%3A5055/x/json");
  EXPECT_TRUE(dp::query_true("True"));
  EXPECT_TRUE(dp::query_true("1"));
  // An empty value counts as no, and the words are matched without regard to case, as False and
  // NONE show. A check that knew just 0 and false would judge a flag differently from the engine.
  for (const std::string_view no : {"", "0", "no", "False", "NONE"}) EXPECT_FALSE(dp::query_true(no)) << no;
}

// Bodies the engine's decoder would read (leniently) and a check could not:
// refused before anything reaches the engine.
TEST(DockerProxyBody, OnlyStrictlyReadBodies) {
  struct Case {
    std::string body;
    // The prefix ends at the parser's error number, so the wording and the column that follow are
    // free to vary.
    std::string error;  // prefix; empty: read
  };
  const Case cases[] = {
      {R"({"Privileged":true,"Cmd":["id"],"Env":["X=)" "\xff" R"("]})", "body: [json.exception.parse_error.101]"},
      {R"({"NanoCpus":4000000000,"Memory":2147483648,"Junk":")" "\xff" R"("})", "body: [json.exception.parse_error.101]"},
      {R"({"NanoCpus":4000000000} x)", "body: [json.exception.parse_error.101]"},
      {R"({} {})", "body: [json.exception.parse_error.101]"},
      {R"({"Privileged":false,"Privileged":true})", "body: member Privileged is given twice"},
      {R"({"HostConfig":{"Binds":[],"Binds":["/:/h"]}})", "body: member Binds is given twice"},
      {std::string(100, '[') + std::string(100, ']'), "body: nested deeper than 64 levels"},
      // A lone surrogate and an overlong form: text the engine would read
      // another way than the proxy.
      {R"({"Cmd":["\ud800"]})", "body: [json.exception.parse_error.101]"},
      {"{\"Cmd\":[\"\xc0\xaf\"]}", "body: [json.exception.parse_error.101]"},
      {"", ""},
      {" \r\n", ""},
      {R"({"Cmd":["é","\u00ff"]})", ""},
  };
  for (const auto& c : cases) {
    auto doc = dp::parse_body(c.body);
    if (c.error.empty()) {
      // For an accepted body the loop goes on here, because the checks below read error(), which a
      // parsed document does not have.
      EXPECT_TRUE(doc) << c.body << ": " << doc.error();
      continue;
    }
    ASSERT_FALSE(doc) << c.body;
    EXPECT_TRUE(doc.error().starts_with(c.error)) << doc.error();
    // The reader's message names the place, never the text read there.
    EXPECT_EQ(doc.error().find("Junk"), std::string::npos) << doc.error();
  }
}

// Builds a create body around one HostConfig; top supplies further members, though its own Image
// and HostConfig would be overwritten. The host value is stored unchecked, which lets create_of(1)
// produce a HostConfig that is not an object.
json create_of(const json& host, const json& top = json::object()) {
  json doc = top;
  doc["Image"] = "i";
  doc["HostConfig"] = host;
  return doc;
}

// A create may set what is the container's own business; whatever could
// reach the host, another container or the slot's ceilings keeps the
// engine's default unless a rule allows it.
TEST(DockerProxyBody, ContainerCreateMembers) {
  // One CPU, as 1,000,000,000 nano CPUs, and 256 MiB, as 256 * 1048576 = 268435456 bytes.
  const dp::Ceilings slot{1'000'000'000, 268435456};
  // What the clients sent for `docker run` and `docker-compose up`, whole.
  const std::string cli = R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":true,"AttachStderr":true,"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,"Cmd":["echo","hi"],"Image":"vorn-test-busybox:1","Volumes":{},"WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":{},"HostConfig":{"Binds":null,"ContainerIDFile":"","LogConfig":{"Type":"","Config":{}},"NetworkMode":"default","PortBindings":{},"RestartPolicy":{"Name":"no","MaximumRetryCount":0},"AutoRemove":true,"VolumeDriver":"","VolumesFrom":null,"ConsoleSize":[0,0],"CapAdd":null,"CapDrop":null,"CgroupnsMode":"","Dns":[],"DnsOptions":[],"DnsSearch":[],"ExtraHosts":null,"GroupAdd":null,"IpcMode":"","Cgroup":"","Links":null,"OomScoreAdj":0,"PidMode":"","Privileged":false,"PublishAllPorts":false,"ReadonlyRootfs":false,"SecurityOpt":null,"UTSMode":"","UsernsMode":"","ShmSize":0,"Isolation":"","CpuShares":0,"Memory":0,"NanoCpus":0,"CgroupParent":"","BlkioWeight":0,"BlkioWeightDevice":[],"BlkioDeviceReadBps":[],"BlkioDeviceWriteBps":[],"BlkioDeviceReadIOps":[],"BlkioDeviceWriteIOps":[],"CpuPeriod":0,"CpuQuota":0,"CpuRealtimePeriod":0,"CpuRealtimeRuntime":0,"CpusetCpus":"","CpusetMems":"","Devices":[],"DeviceCgroupRules":null,"DeviceRequests":null,"MemoryReservation":0,"MemorySwap":0,"MemorySwappiness":-1,"OomKillDisable":false,"PidsLimit":0,"Ulimits":[],"CpuCount":0,"CpuPercent":0,"IOMaximumIOps":0,"IOMaximumBandwidth":0,"MaskedPaths":null,"ReadonlyPaths":null,"KernelMemory":0,"KernelMemoryTCP":0},"NetworkingConfig":{"EndpointsConfig":{"default":{"IPAMConfig":null,"Links":null,"Aliases":null,"MacAddress":"","DriverOpts":null,"GwPriority":0,"NetworkID":"","EndpointID":"","Gateway":"","IPAddress":"","IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"DNSNames":null}}}})";
  // The command line's body spells out its members with zero, empty or null values, whereas this
  // one leaves most of them out. Both have to pass, so a rule may not refuse a member for being
  // present with its zero value, nor insist that it is there. It also names a volume and a network
  // of its own, which the check allows by form.
  const std::string compose = R"({"Tty": false, "OpenStdin": false, "StdinOnce": false, "AttachStdin": false, "AttachStdout": false, "AttachStderr": false, "Cmd": ["sh", "-c", "sleep 300"], "Image": "capxc_worker", "Volumes": {"/data": {}}, "NetworkDisabled": false, "HostConfig": {"NetworkMode": "capxc_back", "VolumesFrom": [], "Binds": ["capxc_data:/data:ro"], "PortBindings": {}, "Links": [], "LogConfig": {"Type": "", "Config": {}}}, "NetworkingConfig": {"EndpointsConfig": {"capxc_back": {"Aliases": ["worker"], "IPAMConfig": {}}}}, "Labels": {"com.docker.compose.project": "capxc"}})";
  for (const auto& body : {cli, compose}) {
    auto doc = dp::parse_body(body);
    ASSERT_TRUE(doc) << doc.error();
    // check_body returns the reason for a refusal, so an empty optional means the body is allowed.
    EXPECT_EQ(dp::check_body(dp::BodySchema::ContainerCreate, *doc, slot), std::nullopt) << body;
  }

  struct Case {
    json doc;
    std::optional<std::string> why;
  };
  // The default action lets system calls through and no exceptions are listed, so this profile
  // confines nothing. Given inline it has to be refused just as seccomp=unconfined is.
  const std::string profile = R"({"defaultAction":"SCMP_ACT_ALLOW","syscalls":[]})";
  // An empty MaskedPaths list is refused although the command line's null passes: null keeps the
  // engine's default masks, an empty list asks for none. The bytes C5 BF are the long s, U+017F,
  // which folds to a plain s when case is ignored, so the engine's decoder would take that name
  // for MaskedPaths. With two faults in a row the expected reason shows which is met first:
  // syslog-address is reported before the type syslog.
  const Case cases[] = {
      {create_of({{"Privileged", true}}), "privileged containers are not allowed"},
      {create_of({{"Binds", {"/etc:/h"}}}), "host bind mounts are not allowed (/etc)"},
      {create_of({{"Binds", {"v:/h:rshared"}}}), "bind mode rshared is not allowed"},
      {create_of({{"Binds", {"v:/h:ro,nocopy"}}}), std::nullopt},
      {create_of({{"Mounts", {{{"Type", "bind"}, {"Source", "/"}, {"Target", "/h"}}}}}),
       "host bind mounts are not allowed (/)"},
      {create_of({{"Mounts", {{{"Type", "volume"}, {"Source", "v"}, {"Target", "/h"},
                               {"VolumeOptions", {{"DriverConfig", {{"Options", {{"o", "bind"}}}}}}}}}}}),
       "volume driver options are not allowed"},
      {create_of({{"Mounts", {{{"Type", "tmpfs"}, {"Target", "/t"}, {"TmpfsOptions", {{"SizeBytes", 1024}}}}}}}),
       std::nullopt},
      {create_of({{"SecurityOpt", {"seccomp=" + profile}}}),
       "SecurityOpt seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\",\"syscalls\":[]} is not allowed"},
      {create_of({{"SecurityOpt", {"apparmor=unconfined"}}}), "SecurityOpt apparmor=unconfined is not allowed"},
      {create_of({{"SecurityOpt", {"no-new-privileges"}}}), std::nullopt},
      {create_of({{"CapAdd", {"SYS_ADMIN"}}}), "CapAdd is not allowed"},
      {create_of({{"CapDrop", {"ALL"}}}), std::nullopt},
      {create_of({{"Devices", {{{"PathOnHost", "/dev/sda"}}}}}), "Devices is not allowed"},
      {create_of({{"DeviceCgroupRules", {"c 1:3 mr"}}}), "DeviceCgroupRules is not allowed"},
      {create_of({{"DeviceRequests", {{{"Count", -1}}}}}), "DeviceRequests is not allowed"},
      {create_of({{"CgroupParent", "/"}}), "CgroupParent is not allowed"},
      {create_of({{"Runtime", "nvidia"}}), "Runtime nvidia is not allowed"},
      {create_of({{"UsernsMode", "host"}}), "UsernsMode host is not allowed"},
      {create_of({{"UTSMode", "host"}}), "UTSMode host is not allowed"},
      {create_of({{"CgroupnsMode", "host"}}), "CgroupnsMode host is not allowed"},
      {create_of({{"CgroupnsMode", "private"}}), std::nullopt},
      {create_of({{"PidMode", "host"}}), "PidMode host is not allowed"},
      {create_of({{"IpcMode", "host"}}), "IpcMode host is not allowed"},
      {create_of({{"IpcMode", "shareable"}}), std::nullopt},
      {create_of({{"NetworkMode", "host"}}), "NetworkMode host is not allowed"},
      {create_of({{"PidMode", "container:a/b"}}), "PidMode container:a/b is not a plain name"},
      {create_of({{"Links", {"theirs/x:f"}}}), "Links theirs/x:f is not a plain name"},
      {create_of({{"VolumesFrom", {"theirs:z"}}}), "VolumesFrom mode z is not allowed"},
      {create_of({{"PortBindings", {{"80/tcp", {{{"HostPort", "8080"}}}}}}}),
       "PortBindings is not allowed: a published port listens on the host"},
      {create_of({{"PublishAllPorts", true}}), "PublishAllPorts is not allowed: a published port listens on the host"},
      {create_of({{"VolumeDriver", "convoy"}}), "VolumeDriver is not allowed"},
      {create_of({{"Sysctls", {{"net.ipv4.ip_forward", "1"}}}}), "Sysctls is not allowed"},
      {create_of({{"LogConfig", {{"Type", "syslog"}}}}), "LogConfig.Type syslog is not allowed"},
      {create_of({{"LogConfig", {{"Type", "syslog"}, {"Config", {{"syslog-address", "udp://1.2.3.4:514"}}}}}}),
       "LogConfig.Config.syslog-address is not allowed"},
      {create_of({{"LogConfig", {{"Type", "json-file"}, {"Config", {{"max-size", "1m"}}}}}}), std::nullopt},
      {create_of({{"MaskedPaths", json::array()}}), "MaskedPaths is not allowed"},
      {create_of({{"OomScoreAdj", -1000}}), "OomScoreAdj below 0 is not allowed"},
      {create_of({{"OomKillDisable", true}}), "OomKillDisable is not allowed"},
      {create_of({{"CpuShares", 262144}}), "CpuShares above 1024 is not allowed"},
      {create_of({{"Tmpfs", {{"/t", "size=1m,exec"}}}}), std::nullopt},
      {create_of({{"Tmpfs", {{"/t", "rbind"}}}}), "tmpfs option rbind is not allowed"},
      {create_of({{"Ulimits", {{{"Name", "nofile"}, {"Soft", 1024}, {"Hard", 2048}}}}}), std::nullopt},
      {create_of(json::object(), {{"NetworkingConfig", {{"EndpointsConfig", {{"host", json::object()}}}}}}),
       "network host is not allowed"},
      {create_of(json::object(),
                 {{"NetworkingConfig", {{"EndpointsConfig", {{"n", {{"DriverOpts", {{"k", "v"}}}}}}}}}}),
       "NetworkingConfig.EndpointsConfig.n.DriverOpts is not allowed"},
      // Members of the old form, at the top: the engine reads them when
      // the body has no HostConfig of its own.
      {create_of(json::object(), {{"Privileged", true}}), "Privileged is not a member the proxy knows"},
      {create_of(json::object(), {{"Binds", {"/:/h"}}}), "Binds is not a member the proxy knows"},
      // Spelled so that only the engine's case-blind matching sees them,
      // even with a zero value: written after the proxy's own member, it
      // would replace it.
      {create_of(json::object(), {{"hostconfig", {{"Privileged", true}}}}), "member hostconfig must be spelled HostConfig"},
      {create_of({{"memory", 0}}), "member memory must be spelled Memory"},
      {create_of({{"Ma\xC5\xBFkedPaths", json::array()}}), "member Ma\xC5\xBFkedPaths must be spelled MaskedPaths"},
      // A member the table does not know may hold only what the engine
      // reads as absent.
      {create_of({{"SomethingNew", nullptr}, {"AlsoNew", false}}), std::nullopt},
      {create_of({{"SomethingNew", "on"}}), "SomethingNew is not a member the proxy knows"},
      {json::array(), "body is not a JSON object"},
      {create_of(1), "HostConfig is not an object"},
  };
  // Reasons are compared in full and an allowed row expects an empty optional. EXPECT instead of
  // ASSERT lets the remaining rows run after a mismatch, as none depends on another.
  for (const auto& c : cases) EXPECT_EQ(dp::check_body(dp::BodySchema::ContainerCreate, c.doc, slot), c.why) << c.doc.dump();
}

TEST(DockerProxyBody, UpdatesExecsNetworksAndVolumes) {
  const dp::Ceilings slot{1'000'000'000, 268435456};
  struct Case {
    // Chooses the rules a document is read against, so one member can have different limits:
    // Driver local passes for a volume and rexray does not, while a network is refused for
    // macvlan.
    dp::BodySchema schema;
    json doc;
    std::optional<std::string> why;
  };
  using S = dp::BodySchema;
  // An update past the slot is refused, where a create would be cut down to it. The slot's one CPU
  // allows a quota as large as the period: 50000 of 100000 is half a CPU and passes, -1 means no
  // limit and does not. A period alone cannot be judged from the body: a quota of 100000 left in
  // force under a new period of 1000 would be worth 100 CPUs. For memory, 134217728 is half the
  // slot's 256 MiB, and 2147483648 is eight times it.
  const Case cases[] = {
      {S::ContainerUpdate, {{"NanoCpus", 500'000'000}, {"Memory", 134217728}}, std::nullopt},
      {S::ContainerUpdate, {{"NanoCpus", 4'000'000'000}}, "update may not raise NanoCpus past the slot's 1000000000"},
      {S::ContainerUpdate, {{"CpuQuota", -1}, {"CpuPeriod", 100000}},
       "update may not raise the CPU quota past the slot's 1 CPUs"},
      {S::ContainerUpdate, {{"CpuPeriod", 1000}}, "update may change CpuQuota and CpuPeriod only together"},
      {S::ContainerUpdate, {{"CpuQuota", 50000}, {"CpuPeriod", 100000}}, std::nullopt},
      {S::ContainerUpdate, {{"Memory", 2147483648}}, "update may not raise Memory past the slot's 268435456"},
      {S::ContainerUpdate, {{"MemorySwap", -1}}, "update may not raise MemorySwap past the slot's 268435456"},
      {S::ContainerUpdate, {{"NanoCpus", 1.5}}, "update may not raise NanoCpus past the slot's 1000000000"},
      {S::ContainerUpdate, {{"nanocpus", 4'000'000'000}}, "member nanocpus must be spelled NanoCpus"},
      {S::ContainerUpdate, {{"Devices", {{{"PathOnHost", "/dev/kmsg"}}}}}, "Devices is not allowed"},
      {S::ContainerUpdate, {{"RestartPolicy", {{"Name", "always"}}}}, std::nullopt},
      {S::ExecCreate, {{"Cmd", {"id"}}, {"Privileged", true}}, "privileged execs are not allowed"},
      {S::ExecCreate, {{"Cmd", {"id"}}, {"Privileged", false}, {"User", "0"}}, std::nullopt},
      {S::ExecStart, {{"Detach", false}, {"Tty", false}}, std::nullopt},
      {S::VolumeCreate, {{"Name", "v"}, {"DriverOpts", {{"type", "none"}, {"o", "bind"}, {"device", "/etc"}}}},
       "volume driver options are not allowed"},
      {S::VolumeCreate, {{"Name", "v"}, {"Driver", "rexray"}}, "Driver rexray is not allowed"},
      {S::VolumeCreate, {{"Driver", "local"}, {"Name", "capx-v2"}}, std::nullopt},
      {S::NetworkCreate,
       {{"Name", "capxc_back"}, {"CheckDuplicate", true}, {"Labels", {{"a", "b"}}}, {"Attachable", true}},
       std::nullopt},
      {S::NetworkCreate, {{"Name", "n"}, {"Driver", "macvlan"}}, "Driver macvlan is not allowed"},
      {S::NetworkCreate, {{"Name", "n"}, {"IPAM", {{"Config", {{{"Subnet", "192.168.1.0/24"}}}}}}},
       "IPAM.Config is not allowed: a network's address range becomes a route of the host"},
      {S::NetworkCreate, {{"Name", "n"}, {"Options", {{"com.docker.network.bridge.name", "eth0"}}}},
       "Options is not allowed"},
      {S::NetworkConnect, {{"Container", "theirs/x"}}, "Container theirs/x is not a plain name"},
      {S::NetworkConnect, {{"Container", "c"}, {"EndpointConfig", {{"Aliases", {"web"}}}}}, std::nullopt},
      {S::NetworkDisconnect, {{"Container", "c"}, {"Force", true}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dp::check_body(c.schema, c.doc, slot), c.why) << c.doc.dump();
}

// The objects a body names, for the proxy to resolve, and where the proxy
// writes each one's id.
TEST(DockerProxyBody, WhatABodyNames) {
  // Three entries are there to yield nothing: the bind of the path /host, the volume mount without
  // a Source, and the endpoint called default. None of them names an object that could be looked
  // up.
  const json doc = {
      {"Image", "img"},
      {"HostConfig",
       {{"VolumesFrom", {"a:ro"}},
        {"Links", {"b", "c:alias"}},
        {"PidMode", "container:d"},
        {"NetworkMode", "net1"},
        {"Binds", {"vol1:/x", "/host:/y"}},
        {"Mounts", {{{"Type", "volume"}, {"Source", "vol2"}}, {{"Type", "volume"}}}}}},
      {"NetworkingConfig", {{"EndpointsConfig", {{"net1", {{"Links", {"e"}}}}, {"default", json::object()}}}}},
  };
  std::vector<std::string> seen;
  // Each reference is flattened into one line: kind, name, member, JSON pointer, and then the text
  // to be written, with ID standing where the resolved id goes between prefix and suffix.
  for (const auto& r : dp::body_references(dp::BodySchema::ContainerCreate, doc))
    seen.push_back(std::string(dp::object_kind_word(r.kind)) + " " + r.name + " " + r.what + " " + r.where.to_string() +
                   " " + r.prefix + "ID" + r.suffix);
  // The suffix keeps what the name carried: a:ro becomes ID:ro, and the link b, which had no
  // alias, becomes ID:b so that the container is still reachable as b. Volumes and endpoint keys
  // have an empty pointer, seen as two spaces in a row; an empty pointer means the whole document,
  // so it must not be taken as a place to write. The order is the function's own, as the sorted
  // JSON would put Binds first.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "image img Image /Image ID",
                      "container a VolumesFrom /HostConfig/VolumesFrom/0 ID:ro",
                      "container b Links /HostConfig/Links/0 ID:b",
                      "container c Links /HostConfig/Links/1 ID:alias",
                      "container d PidMode container: /HostConfig/PidMode container:ID",
                      "network net1 NetworkMode /HostConfig/NetworkMode ID",
                      "volume vol1 Binds  ID",
                      "volume vol2 Mounts  ID",
                      "network net1 EndpointsConfig  ID",
                      "container e Links /NetworkingConfig/EndpointsConfig/net1/Links/0 ID:e",
                  }));
}

TEST(DockerProxyBody, FiltersAreNarrowedToTheRun) {
  // The label as the engine's filters take it, key and value joined by an equals sign.
  const std::string run = "com.brannoc.vorn.run=r1";
  struct Case {
    // Empty when the request has no filters parameter, which is not the same as a blank one; both
    // end up narrowed to the run.
    std::optional<std::string> filters;
    std::string narrowed;  // empty: refused
  };
  // The label filter is accepted as a list or as an object of true values, and the run's label is
  // added in the form the client used. A label that is neither, like the text x, is replaced by a
  // list with the run's label alone. Filters that are no object, or that give label twice, are
  // refused: a reader could take either of the two.
  const Case cases[] = {
      {std::nullopt, R"({"label":["com.brannoc.vorn.run=r1"]})"},
      {" ", R"({"label":["com.brannoc.vorn.run=r1"]})"},
      {R"({"label":["a=b"]})", R"({"label":["a=b","com.brannoc.vorn.run=r1"]})"},
      {R"({"label":{"a=b":true}})", R"({"label":{"a=b":true,"com.brannoc.vorn.run=r1":true}})"},
      {R"({"dangling":{"true":true}})", R"({"dangling":{"true":true},"label":["com.brannoc.vorn.run=r1"]})"},
      {R"({"label":"x"})", R"({"label":["com.brannoc.vorn.run=r1"]})"},
      {"[]", ""},
      {R"({"label":[],"label":[]})", ""},
  };
  for (const auto& c : cases) {
    auto got = dp::narrow_filters(c.filters, run);
    if (c.narrowed.empty()) {
      // Reading *c.filters is sound here because both refused rows carry a text; the row without
      // one expects a narrowed result.
      EXPECT_FALSE(got) << *c.filters;
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    // Compared as text, which also fixes the order: list entries stay in the client's order with
    // the run's label last, and object keys come out sorted, so dangling precedes label.
    EXPECT_EQ(*got, c.narrowed);
  }
}

// A build's settings: the host's network and cgroups stay out of reach,
// the image carries the run's labels and every step keeps to the slot.
TEST(DockerProxyBody, BuildSettings) {
  const std::map<std::string, std::string> labels{{"com.brannoc.vorn.run", "r1"}};
  const dp::Ceilings slot{1'000'000'000, 268435456};
  // Runs the two steps a build goes through. The query has to match the route first, since
  // bind_build works on that match and changes it in place; the changed match is what comes back.
  // A refusal from either step is returned as its text, so the rows need not say which one it was.
  const auto bound = [&](const std::string& query) -> std::expected<dp::RouteMatch, std::string> {
    auto m = dp::match_request("POST", "/v1.41/build?" + query);
    if (!m) return std::unexpected(m.error());
    auto tags = dp::bind_build(*m, labels, slot);
    if (!tags) return std::unexpected(tags.error());
    return *m;
  };
  // Decoded, the first labels row is an object giving run the value other, and %5B%5D is an empty
  // list where an object is needed. The buildargs row reads {"a":1,"a":2}, malformed because a is
  // given twice.
  const std::pair<std::string, std::string> refused[] = {
      {"networkmode=host", "build network mode host is not allowed"},
      {"networkmode=container%3Ax", "build network mode container:x is not allowed"},
      {"cgroupparent=%2F", "build setting cgroupparent is not allowed"},
      {"version=2", "build version 2 is not allowed (only the classic builder is served)"},
      {"isolation=hyperv", "build isolation hyperv is not allowed"},
      {"labels=%7B%22com.brannoc.vorn.run%22%3A%22other%22%7D", "label com.brannoc.vorn.run belongs to the daemon"},
      {"labels=%5B%5D", "build setting labels is malformed"},
      {"buildargs=%7B%22a%22%3A1%2C%22a%22%3A2%7D", "build setting buildargs is malformed"},
      {"cpushares=4096", "build setting cpushares above 1024 is not allowed"},
      {"memory=x", "build memory settings are malformed"},
  };
  for (const auto& [query, why] : refused) {
    auto m = bound(query);
    ASSERT_FALSE(m) << query;
    EXPECT_EQ(m.error(), why) << query;
  }
  struct Set {
    std::string query;
    // Lists just the parameters a row is about; others that bind_build adds go unchecked there.
    std::vector<std::pair<std::string, std::string>> want;
  };
  // With one CPU the quota equals the period: 100000 when the client gives none, 50000 when it
  // asks for a period of 50000. Asking for 2 GiB gets the slot's 268435456, and a memswap of -1
  // becomes the same figure, which leaves no swap. Smaller wishes are kept, such as 1048576 bytes
  // or a quota of 20000. rm and forcerm are set so that the containers of the steps are removed
  // even when a build fails.
  const Set sets[] = {
      {"t=a%3A1&networkmode=default",
       {{"labels", R"({"com.brannoc.vorn.run":"r1"})"}, {"rm", "1"}, {"forcerm", "1"}, {"memory", "268435456"},
        {"memswap", "268435456"}, {"cpuperiod", "100000"}, {"cpuquota", "100000"}}},
      {"memory=2147483648&memswap=-1&cpuquota=-1&cpuperiod=50000",
       {{"memory", "268435456"}, {"memswap", "268435456"}, {"cpuperiod", "50000"}, {"cpuquota", "50000"}}},
      {"memory=1048576&cpuquota=20000&labels=%7B%22a%22%3A%22b%22%7D",
       {{"memory", "1048576"}, {"cpuquota", "20000"}, {"labels", R"({"a":"b","com.brannoc.vorn.run":"r1"})"}}},
  };
  for (const auto& s : sets) {
    auto m = bound(s.query);
    ASSERT_TRUE(m) << s.query << ": " << m.error();
    // A parameter that was never set shows up as (none) in the failure output, which tells it
    // apart from one set to an empty value.
    for (const auto& [k, v] : s.want) EXPECT_EQ(m->param(k).value_or("(none)"), v) << s.query << " " << k;
  }
}

}  // namespace docker_proxy_routes_test
