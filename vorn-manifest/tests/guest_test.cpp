// The macOS guest of a stack: which stacks may have one, what its container
// gets, and the guest task of a plan over a real workspace. This host has no
// /dev/kvm, so the host's devices are an observation handed in.

#include "vorn_manifest/guest.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_manifest/plan.hpp"
#include "vorn_test/support.hpp"

namespace vorn_manifest {
namespace {

namespace ae = hosket_api::async_engine;
using vorn_core::manifest::Guest;
using vorn_core::manifest::Stack;
using vorn_core::manifest::Volume;
using vorn_core::manifest::VolumeRetention;
using vorn_core::manifest::VolumeScope;

// Sixty-four characters make a digest of full sha256 length, and "c" is a lowercase hex digit.
// ImageUserAndDestinationRules shortens the run to 63 to get a refusal.
const std::string kDigest = std::string(64, 'c');
const std::string kGuestImage = "vornhq/macos-guest@sha256:" + kDigest;
// A host that passes the device check: Linux with both device flags set. Clearing the first flag,
// or naming macos with both cleared, gives the /dev/kvm refusal in RefusalsInOrder.
const GuestHostCapability kKvmHost{"linux", true, true};

// Builds a stack that derivation accepts, returned by value so that a test can break one rule
// without touching the next test's copy. Every field set here matters: dropping the kind, the
// guest block or the volume is a refusal case below.
Stack guest_stack() {
  Stack s;
  s.name = "mac";
  s.kind = "macos-x64-guest";
  s.image = kGuestImage;
  // Present but empty: presence asks for a guest, and the unset settings let the defaults show
  // through.
  s.guest = Guest{};
  s.volumes = {Volume{"storage", "/storage", VolumeScope::Machine, VolumeRetention::Pinned}};
  return s;
}

// The result has two layers. The outer one says whether derivation succeeded, the inner optional
// whether the stack has a guest at all, so both are asserted before any setting is read.
TEST(GuestPlan, DerivesSettingsWithDefaults) {
  auto g = derive_manifest_macos_guest(guest_stack(), kKvmHost);
  ASSERT_TRUE(g) << g.error();
  ASSERT_TRUE(*g);
  EXPECT_EQ((*g)->version, "ventura");
  EXPECT_EQ((*g)->ram_size, "8G");
  EXPECT_EQ((*g)->disk_size, "128G");
  EXPECT_EQ((*g)->ssh_port, 2222);
  EXPECT_EQ((*g)->web_port, 8006);
  EXPECT_EQ((*g)->cpu_cores, 1);
  EXPECT_EQ((*g)->storage_retention, VolumeRetention::Pinned);
  EXPECT_EQ((*g)->storage_scope, VolumeScope::Machine);
  // A stack without a guest succeeds with an empty optional, even on a macos host with no devices.
  // The host requirement must not reach ordinary stacks.
  Stack plain;
  auto none = derive_manifest_macos_guest(plain, GuestHostCapability{"macos", false, false});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Each case applies one change to a valid stack and expects the exact message. Order between
// checks shows where a case breaks two rules at once, as with image "x:1" plus a Dockerfile, which
// must report the image.
TEST(GuestPlan, RefusalsInOrder) {
  const std::string image_message =
      "macOS guest stack must use the fixed guest image vornhq/macos-guest (or a Docker Hub registry alias of it such as "
      "docker.io/vornhq/macos-guest) pinned by sha256 digest, as vornhq/macos-guest@sha256:<digest>";
  // The host sits beside the change because it is an input to derivation and not a field of the
  // stack.
  struct Case {
    std::function<void(Stack&)> change;
    GuestHostCapability host;
    std::string message;
  };
  // Kind and guest block need each other, so removing either gives the same message. The ssh_host
  // cases use other spellings of loopback, which shows that the text itself must be 127.0.0.1. A
  // second volume on /storage and no volume at all share one message, while a wrong retention on
  // the single volume gets its own.
  const std::vector<Case> cases = {
      {[](Stack& s) { s.guest.reset(); }, kKvmHost, "selected manifest stack uses an unsupported runtime field"},
      {[](Stack& s) { s.kind.reset(); }, kKvmHost, "selected manifest stack uses an unsupported runtime field"},
      {[](Stack& s) { s.image = "vornhq/macos-guest:latest"; }, kKvmHost, image_message},
      {[](Stack& s) { s.image = "other/macos@sha256:" + kDigest; }, kKvmHost, image_message},
      // The image is checked before the Dockerfile.
      {[](Stack& s) { s.image = "x:1", s.dockerfile = "Dockerfile"; }, kKvmHost, image_message},
      {[](Stack& s) { s.dockerfile = "Dockerfile"; }, kKvmHost,
       "macOS guest stack must use an immutable guest image, not Dockerfile build"},
      {[](Stack& s) { s.guest->ssh_host = "localhost"; }, kKvmHost,
       "macOS guest SSH transport is fixed to 127.0.0.1; guest.ssh_host must be 127.0.0.1"},
      {[](Stack& s) { s.guest->ssh_host = "127.1"; }, kKvmHost,
       "macOS guest SSH transport is fixed to 127.0.0.1; guest.ssh_host must be 127.0.0.1"},
      {[](Stack& s) { s.guest->ssh_user = "-oProxyCommand=x"; }, kKvmHost,
       "macOS guest ssh_user is unsafe for the typed SSH transport"},
      {[](Stack& s) { s.volumes.push_back(Volume{"other", "/storage"}); }, kKvmHost,
       "macOS guest requires exactly one declared durable `storage` volume mounted at /storage"},
      {[](Stack& s) { s.volumes.clear(); }, kKvmHost,
       "macOS guest requires exactly one declared durable `storage` volume mounted at /storage"},
      {[](Stack& s) { s.volumes[0].retention = VolumeRetention::Warm; }, kKvmHost,
       "macOS guest storage must be named `storage` with scope = `machine`, destination = `/storage`, and retention = "
       "`pinned`"},
      {[](Stack& s) { s.guest->ram_size = "8G=1"; }, kKvmHost, "macOS guest sizing fields are unsafe"},
      {[](Stack& s) { s.guest->disk_size = std::string(129, '1'); }, kKvmHost, "macOS guest sizing fields are unsafe"},
      {[](Stack&) {}, GuestHostCapability{"linux", false, true},
       "macOS guest requires a Linux host with /dev/kvm and /dev/net/tun available to the Vorn daemon"},
      {[](Stack&) {}, GuestHostCapability{"macos", false, false},
       "macOS guest requires a Linux host with /dev/kvm and /dev/net/tun available to the Vorn daemon"},
      {[](Stack& s) { s.guest->cpu_cores = 65536; }, kKvmHost, "macOS guest cpu_cores exceeds native limit"},
  };
  for (const auto& c : cases) {
    // A fresh stack per case keeps the changes from adding up, which would let an earlier rule
    // hide the one under test.
    Stack s = guest_stack();
    c.change(s);
    auto g = derive_manifest_macos_guest(s, c.host);
    // Stops the test if a case is accepted, so error() is read from a failed result only. The
    // expected message names the case.
    ASSERT_FALSE(g) << c.message;
    EXPECT_EQ(g.error(), c.message);
  }
  // The largest accepted values, each one below a refused case: 128 characters of disk size
  // against 129, and 65535 cores against 65536.
  Stack big = guest_stack();
  big.guest->disk_size = std::string(128, '1');
  big.guest->cpu_cores = 65535;
  EXPECT_TRUE(derive_manifest_macos_guest(big, kKvmHost));
}

TEST(GuestPlan, ImageUserAndDestinationRules) {
  // Docker Hub aliases count as the same image, and a tag may stand before the digest, as in
  // ":1.2@sha256:...", since the digest is still there to pin the content.
  for (std::string ok : std::vector<std::string>{kGuestImage, "docker.io/vornhq/macos-guest@sha256:" + kDigest,
                         "index.docker.io/vornhq/macos-guest:1.2@sha256:" + kDigest,
                         "registry-1.docker.io/vornhq/macos-guest@sha256:" + kDigest})
    EXPECT_TRUE(valid_manifest_macos_guest_image(ok)) << ok;
  // Registry and repository are matched whole: "xdocker.io" and "macos-guestx" contain the right
  // text but are refused. A digest one digit short fails too.
  for (std::string bad : std::vector<std::string>{"ghcr.io/vornhq/macos-guest@sha256:" + kDigest, "vornhq/macos-guest@sha256:" + std::string(63, 'c'),
                          "vornhq/macos-guestx@sha256:" + kDigest, "xdocker.io/vornhq/macos-guest@sha256:" + kDigest})
    EXPECT_FALSE(valid_manifest_macos_guest_image(bad)) << bad;

  // Dots, underscores, hyphens and digits are accepted after a leading letter, up to 64
  // characters.
  for (std::string ok : std::vector<std::string>{"runner", "a", "ci.user_1-x", std::string(64, 'u')})
    EXPECT_TRUE(valid_manifest_guest_ssh_user(ok)) << ok;
  // A leading digit or hyphen is refused; a name such as "-x" could be read as an option on an ssh
  // command line. Sixty-five characters is one over the accepted length.
  for (std::string bad : std::vector<std::string>{"", "1runner", "run ner", "-x", "a@b", std::string(65, 'u')})
    EXPECT_FALSE(valid_manifest_guest_ssh_user(bad)) << bad;

  // Accepted destinations come back unchanged. A refusal becomes an empty string through value_or,
  // which then fails the comparison.
  for (std::string ok : std::vector<std::string>{"~/in/data.bin", "/Users/runner/p", "~/vorn-payload"})
    EXPECT_EQ(normalize_manifest_guest_payload_destination(ok).value_or(""), ok);
  // Three messages split the refusals. Empty text and "C:/x" are unsafe, a start other than "/" or
  // "~/" is the wrong form, and the rest are not normalized. The last group includes "/" and "~/",
  // which leave no file name, and a path with a space.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"~/in/../x", "manifest guest payload_destination is not normalized"},
      {"~/a//b", "manifest guest payload_destination is not normalized"},
      {"~/./a", "manifest guest payload_destination is not normalized"},
      {"/", "manifest guest payload_destination is not normalized"},
      {"~/", "manifest guest payload_destination is not normalized"},
      {"~/a b", "manifest guest payload_destination is not normalized"},
      {"~runner/x", "manifest guest payload_destination must be a normalized absolute or ~/ path"},
      {"in/x", "manifest guest payload_destination must be a normalized absolute or ~/ path"},
      {"C:/x", "manifest guest payload_destination is unsafe"},
      {"", "manifest guest payload_destination is unsafe"},
  };
  for (const auto& [text, message] : bad)
    EXPECT_EQ(normalize_manifest_guest_payload_destination(text).error(), message) << text;
}

// Runs the whole planner on a manifest written to disk. GoogleTest builds a new fixture for each
// test, so the workspace, state directory and runtime are not shared between tests.
class GuestPlanTest : public ::testing::Test {
 protected:
  vorn_test::TempDir ws, state;
  ae::Runtime runtime = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build().value();

  // Both extras are raw TOML lines. The guest lines land in the [stack.mac.guest] table and the
  // task lines in [task.build], so each must end with a newline, or the text that follows would
  // join its last line.
  Outcome<ManifestRuntimePlan> plan(const std::string& guest_extra, const std::string& task_extra = "",
                                    GuestHostCapability host = kKvmHost) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the planner reads it. A second call in one test replaces the manifest.
    std::ofstream(ws / "vorn.toml") << "[stack.mac]\nimage = \"" << kGuestImage
                                    << "\"\nkind = \"macos-x64-guest\"\nacknowledge_macos_license = true\n"
                                       "workdir = \"/Users/runner/it's here\"\n"
                                       "[stack.mac.volumes.storage]\ndestination = \"/storage\"\nscope = \"machine\"\n"
                                       "retention = \"pinned\"\n[stack.mac.guest]\n"
                                    << guest_extra << "[task.build]\nstack = \"mac\"\ncmd = \"xcodebuild\"\n"
                                    << task_extra;
    // The empty slot before the host is the proxy directory, which these plans do without.
    ManifestPlanRequest r{ws.path(), "vorn.toml", "mac", "build", state.path(), std::nullopt, host};
    return runtime.block_on(manifest_stack_plan(std::move(r)));
  }
};

TEST_F(GuestPlanTest, PlansTheGuestContainerAndTask) {
  auto p = plan("ssh_port = 2200\npayload = \"dist/app.tar\"\npayload_destination = \"~/in/app.tar\"\n");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->macos_guest_kind);
  ASSERT_TRUE(p->setup.macos_guest);
  ASSERT_EQ(p->volumes.size(), 1u);
  // The guest refers to its storage by the planned volume's name, so the two must stay equal or
  // the container would mount something else.
  EXPECT_EQ(p->setup.macos_guest->storage_volume, p->volumes[0].name);
  EXPECT_EQ(p->setup.macos_guest->ssh_port, 2200);
  // The container gets no command or workdir of its own. The task's command and the stack's
  // workdir travel in guest_task instead.
  EXPECT_FALSE(p->setup.app.command);
  EXPECT_FALSE(p->setup.app.workdir);
  ASSERT_TRUE(p->guest_task);
  // "runner" is the default user, as the manifest sets none. The apostrophe in the workdir arrives
  // unescaped, so quoting is not done at planning time.
  EXPECT_EQ(*p->guest_task, (ManifestGuestTask{"runner", "xcodebuild", "/Users/runner/it's here",
                                               ManifestGuestPayload{"dist/app.tar", "~/in/app.tar"}, 2200}));
  // A guest setting takes part in the generation.
  auto other = plan("ssh_port = 2201\npayload = \"dist/app.tar\"\npayload_destination = \"~/in/app.tar\"\n");
  ASSERT_TRUE(other);
  // The two manifests differ in one digit, port 2200 against 2201, so the port alone must change
  // the generation.
  EXPECT_NE(p->generation, other->generation);
}

TEST_F(GuestPlanTest, Refusals) {
  // The manifest here is valid, so the refusal comes from the host observation alone and shows
  // that it travels through the request.
  EXPECT_EQ(plan("", "", GuestHostCapability{"linux", false, false}).error(),
            "macOS guest requires a Linux host with /dev/kvm and /dev/net/tun available to the Vorn daemon");
  EXPECT_EQ(plan("payload = \"../x\"\n").error(), "manifest guest payload must be a safe workspace-relative path");
  EXPECT_EQ(plan("payload = \"x\"\npayload_destination = \"~/a/../b\"\n").error(),
            "manifest guest payload_destination is not normalized");
  // Secrets and the GitHub API proxy are task settings, so the stack stays valid and the refusal
  // depends on the task running in a guest.
  EXPECT_EQ(plan("", "secrets = [\"github_token\"]\n").error(), "manifest task secrets are not supported for macOS guest tasks");
  EXPECT_EQ(plan("", "github_api = \"proxy\"\n").error(), "github_api = \"proxy\" is not supported for macOS guest tasks");
}

}  // namespace
}  // namespace vorn_manifest
