// The creation profile of a macOS guest container, created (never started:
// this host has no /dev/kvm) on the real engine from the local test image
// and proved against Docker's own inspection.

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "vorn_setup/ensure.hpp"
#include "vorn_test/support.hpp"

namespace vorn_setup {
namespace {

// Builds a macOS guest plan by hand, turns it into docker arguments with derive_creation, and
// checks both those arguments and the container Docker makes from them. The fixture prepares a
// small local image, fills plan_ and image_ to match each other, and removes what it made
// afterwards. create_and_verify takes one profile from the command line through inspection to
// verify_actual_configuration. The second test stops earlier: it alters copies of the same plan
// and expects derive_creation to refuse them. This reference only names the image in the receipts,
// while containers are created from the local image's ID.
const std::string kGuestImage = "vornhq/macos-guest@sha256:" + std::string(64, 'd');

class GuestCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    // The guest image boots by its own command; the local test image has
    // none, so a copy of it gets one.
    const std::string base = "vorn-guest-base-" + std::to_string(::getpid());
    // Docker wants a command at creation when the image has none, so "true" fills the place. The
    // commit then sets CMD to sh, which containers made from tag_ inherit.
    ASSERT_EQ(vorn_test::shell("docker container create --name " + base + " " + vorn_test::test_image() +
                               " true >/dev/null && docker commit --change 'CMD [\"sh\"]' " + base + " " + tag_ +
                               " >/dev/null; docker rm -f " + base + " >/dev/null"),
              0);
    std::string id;
    ASSERT_EQ(vorn_test::shell("docker image inspect --format '{{.Id}}' " + tag_, &id), 0);
    // The inspect output ends in a newline, which would otherwise become part of the last create
    // argument.
    image_.image_id = vorn_test::trimmed(id);
    std::filesystem::create_directories(dir_ / "ws");
    // A planned workspace is a canonical path, so the hand-built plan holds one too.
    plan_.workspace = std::filesystem::canonical(dir_ / "ws");
    plan_.content_sha256 = std::string(64, 'e');
    plan_.app.source = vorn_core::setup::PinnedImage{kGuestImage};
    plan_.app_source = PlanPinnedImage{kGuestImage};
    // One name serves three places that must agree: the volume itself, its setup-container label
    // and the guest's storage_volume. The process ID keeps parallel runs apart.
    const std::string volume = "vorn-guest-test-" + std::to_string(::getpid());
    plan_.named_volumes.push_back(SetupNamedVolume{volume, "/storage",
                                                   {{"com.brannoc.vorn.setup-managed", "v1"},
                                                    {"com.brannoc.vorn.setup-content-sha256", plan_.content_sha256},
                                                    {"com.brannoc.vorn.setup-container", volume}}});
    // These values come back in the expected arguments: sonoma as VERSION, 4G as RAM_SIZE, 64G as
    // DISK_SIZE, 47222 and 47006 as the host ports for 22 and 8006, and 2 as CPU_CORES.
    plan_.macos_guest = SetupMacosGuest{"sonoma", "4G", "64G", volume, 47222, 47006, 2};
    image_.kind = PreparedImageKind::Pulled;
    image_.kind_reference = image_.reference = kGuestImage;
    image_.content_sha256 = plan_.content_sha256;
  }
  // Containers go first because Docker refuses to remove a volume that a container still uses.
  // This also runs when SetUp stopped early, hence the check on macos_guest.
  void TearDown() override {
    for (const auto& name : containers_) vorn_test::shell("docker rm -f -- " + name + " >/dev/null 2>&1");
    if (plan_.macos_guest) vorn_test::shell("docker volume rm -f -- " + plan_.macos_guest->storage_volume + " >/dev/null 2>&1");
    vorn_test::shell("docker image rm -f " + tag_ + " >/dev/null 2>&1");
  }

  // Creates a container from the arguments and proves it against `profile`.
  std::expected<void, SetupEnsureError> create_and_verify(std::vector<std::string> args, const DerivedEnsure& profile) {
    std::string cmd = "docker";
    // Single quotes keep the shell from splitting or expanding an argument, so no argument may
    // contain a single quote itself.
    for (const auto& a : args) cmd += " '" + a + "'";
    std::string out;
    // ADD_FAILURE is used because ASSERT macros need a function that returns void.
    if (vorn_test::shell(cmd + " 2>&1", &out) != 0) ADD_FAILURE() << out;
    // Recorded even after a failed create, so TearDown still tries to remove it. The name must
    // match the one in args, since the inspection below goes by profile.name.
    containers_.push_back(profile.name);
    std::string inspect, image;
    vorn_test::shell("docker container inspect --format '{{json .}}' " + profile.name, &inspect);
    vorn_test::shell("docker image inspect --format '{{json .}}' " + image_.image_id, &image);
    auto observed = parse_inspection(inspect);
    if (!observed) ADD_FAILURE() << observed.error().text();
    auto image_json = bounded_json(image);
    if (!image_json) ADD_FAILURE() << "image inspect";
    return verify_actual_configuration(*observed, profile, *image_json);
  }

  vorn_test::TempDir dir_;
  const std::string tag_ = "vorn-guest-test:" + std::to_string(::getpid());
  SetupPlan plan_;
  PreparedImage image_;
  std::vector<std::string> containers_;
};

TEST_F(GuestCreationTest, GuestContainerIsCreatedAndProved) {
  auto profile = derive_creation(plan_, plan_.workspace, image_);
  ASSERT_TRUE(profile) << profile.error().message();
  ASSERT_TRUE(profile->macos_guest);
  const auto args = profile->create_args();
  const std::vector<std::string> guest_args = {"--device", "/dev/kvm", "--device", "/dev/net/tun", "--cap-add", "NET_ADMIN",
                                               "--publish", "127.0.0.1:47222:22", "--publish", "127.0.0.1:47006:8006",
                                               "--stop-timeout", "120", "--env", "VERSION=sonoma", "--env", "RAM_SIZE=4G",
                                               "--env", "DISK_SIZE=64G", "--env", "CPU_CORES=2"};
  // The guest part is 20 strings, so with the image ID at the end there must be at least 21. With
  // fewer, the slice below would start before begin().
  ASSERT_GE(args.size(), guest_args.size() + 1);
  EXPECT_EQ(std::vector<std::string>(args.end() - 1 - guest_args.size(), args.end() - 1), guest_args);
  EXPECT_EQ(args.back(), image_.image_id);  // no command: the image's own start-up runs
  auto verified = create_and_verify(args, *profile);
  EXPECT_TRUE(verified) << verified.error().message();

  // The same container without its capability is not ours.
  auto drifted = args;
  // Both the flag and its value have to go: a NET_ADMIN left behind would be read by Docker as the
  // image name.
  const auto cap = std::find(drifted.begin(), drifted.end(), "--cap-add");
  drifted.erase(cap, cap + 2);
  DerivedEnsure other = *profile;
  other.name += "-drift";
  // Index 3 holds the container's name. It changes together with the profile's name because the
  // first container still exists under the old one.
  drifted[3] = other.name;
  // Docker must still create this container, and the helper reports a failed create separately.
  // The false result stands for the refused configuration.
  EXPECT_FALSE(create_and_verify(drifted, other));
}

TEST_F(GuestCreationTest, ModifiedGuestReceiptsAreRefused) {
  struct Case {
    std::function<void(SetupPlan&)> change;
    std::string message;
  };
  // Each case changes one thing in a plan that the test above shows to be accepted. The message
  // tells which check refused it: a duplicated volume fails as a named volume, while a
  // storage_volume of "other", which matches no entry in named_volumes, fails as guest storage.
  const std::vector<Case> cases = {
      {[](SetupPlan& p) { p.macos_guest->web_port = p.macos_guest->ssh_port; }, "macOS guest receipt was modified"},
      {[](SetupPlan& p) { p.macos_guest->cpu_cores = 0; }, "macOS guest receipt was modified"},
      {[](SetupPlan& p) { p.macos_guest->version = "a=b"; }, "macOS guest receipt was modified"},
      {[](SetupPlan& p) { p.app.command = "sleep 1"; }, "macOS guest receipt was modified"},
      {[](SetupPlan& p) { p.named_volumes.push_back(p.named_volumes[0]); }, "named volume receipt was modified"},
      {[](SetupPlan& p) { p.macos_guest->storage_volume = "other"; }, "macOS guest storage volume receipt was modified"},
      {[](SetupPlan& p) { p.macos_guest->storage_retention = vorn_core::manifest::VolumeRetention::Warm; },
       "macOS guest storage volume receipt was modified"},
      {[](SetupPlan& p) { p.host_docker_socket.emplace().target = "/var/run/docker.sock"; },
       "host Docker socket receipt was modified"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change cannot hide behind an earlier one.
    SetupPlan p = plan_;
    c.change(p);
    auto d = derive_creation(p, p.workspace, image_);
    ASSERT_FALSE(d) << c.message;
    EXPECT_EQ(d.error().message(), "invalid setup ensure request: " + c.message) << d.error().message();
  }
  // A digest is required, while a tag beside it and an explicit docker.io are allowed.
  for (std::string ok : std::vector<std::string>{kGuestImage, "docker.io/vornhq/macos-guest:1@sha256:" + std::string(64, 'd')})
    EXPECT_TRUE(valid_macos_guest_image(ok)) << ok;
  // The right repository on another registry is refused, and so is a tag without a digest.
  for (std::string bad : std::vector<std::string>{"quay.io/vornhq/macos-guest@sha256:" + std::string(64, 'd'), "vornhq/macos-guest:1"})
    EXPECT_FALSE(valid_macos_guest_image(bad)) << bad;
}

}  // namespace
}  // namespace vorn_setup
