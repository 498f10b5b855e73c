/*
 * Builds the docker command line that fills the shared tool volume with PowerShell and the GitHub
 * CLI; it returns text and runs nothing itself. The installer template is filled from the pins,
 * escaped for single quotes, and then wrapped as the script of a temporary container started from
 * the runner image.
 */
#include "vorn_service/ci/runner_tools.hpp"

#include <fmt/format.h>

#include "vorn_service/ci/act_command.hpp"
#include "vorn_service/ci/runner_image.hpp"

namespace vorn_service::ci::engine::runner_tools {

namespace {

// @PWSH_URL@, @PWSH_SHA256@, @GH_URL@ and @GH_SHA256@ are filled from the
// pins (checked hex digits and a scheme-and-host address, so they need no
// quoting of their own); @TOOLS_ID@ names the generation.
constexpr std::string_view kInstaller = R"(set -euo pipefail
# Installs PowerShell and the GitHub CLI into the tool volume act mounts in
# every job container, once per tools generation; the marker says it's done.
cache=/opt/hostedtoolcache/vorn-runner-tools/@TOOLS_ID@
if [ -e "$cache/.complete" ]; then
  "$cache/bin/pwsh" --version
  "$cache/bin/gh" --version
  exit 0
fi
install=$(mktemp -d)
mkdir -p "$install/bin" "$install/powershell" "$install/github-cli"
curl -fsSL --retry 3 -o "$install/powershell.tar.gz" '@PWSH_URL@'
echo "@PWSH_SHA256@  $install/powershell.tar.gz" | sha256sum -c -
tar -xzf "$install/powershell.tar.gz" -C "$install/powershell"
chmod +x "$install/powershell/pwsh"
curl -fsSL --retry 3 -o "$install/github-cli.tar.gz" '@GH_URL@'
echo "@GH_SHA256@  $install/github-cli.tar.gz" | sha256sum -c -
tar -xzf "$install/github-cli.tar.gz" --strip-components=1 -C "$install/github-cli"
ln -sfn ../powershell/pwsh "$install/bin/pwsh"
ln -sfn ../github-cli/bin/gh "$install/bin/gh"
"$install/bin/pwsh" --version
"$install/bin/gh" --version
# Copied first, marked last: a generation without its marker is installed
# again over whatever an interrupted copy left.
mkdir -p "$cache"
cp -af "$install/powershell" "$install/github-cli" "$install/bin" "$cache/"
: > "$cache/.complete"
)";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the marker is not
  // expanded again and the loop ends. The marker must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string installer(const pins::RunnerToolsPins& pins) {
  std::string s(kInstaller);
  // The markers must match the template's spelling exactly: one that is not found is left in the
  // script as literal text, with no error.
  replace_all(s, "@TOOLS_ID@", kRunnerToolsId);
  replace_all(s, "@PWSH_URL@", fmt::format("{}/{}", pins.download_host, kPwshPath));
  replace_all(s, "@PWSH_SHA256@", pins.pwsh_sha256);
  replace_all(s, "@GH_URL@", fmt::format("{}/{}", pins.download_host, kGhPath));
  replace_all(s, "@GH_SHA256@", pins.gh_sha256);
  return s;
}

std::string single_quoted_inside(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Closes the quoted string, adds an escaped quote and opens it again, so it's becomes it'\''s.
    // The caller supplies the outer quotes. The installer needs this because it quotes its URLs
    // and has an apostrophe in a comment.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

std::string prepare_script(std::string_view runner_tag, const pins::RunnerToolsPins& pins) {
  // The volume is mounted at the directory that holds the installer's cache path, so the tools and
  // their marker outlive the container that --rm removes. The tag goes in unquoted and must
  // therefore be a single plain shell word.
  return fmt::format("docker run --rm --platform linux/amd64 --volume {}:/opt/hostedtoolcache --entrypoint bash {} -ec '{}'",
                     kToolVolume, runner_tag, single_quoted_inside(installer(pins)));
}

act_engine::Result<std::string> prepare_script() {
  auto tag = pins::runner_tag();
  auto tools = pins::runner_tools();
  // Either missing set of pins stops the command from being built, as the image and the downloads
  // are both needed.
  if (!tag || !tools) return std::unexpected(std::string(pins::kNoEnginePins));
  return prepare_script(*tag, *tools);
}

}  // namespace vorn_service::ci::engine::runner_tools
