/*
 * Holds the whole command-line help as one constant text and prints it for a malformed command
 * line. usage_text hands out a view of it, and usage writes that view to standard error and
 * supplies the exit status. The ci verbs read the same text but cut their own lines out of it by
 * searching for two fixed strings, so the wording and order of some lines matter to code as well
 * as to readers.
 */
#include "usage.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn_native {

// The view refers to string literals, not to a buffer built per call, so callers may keep it or
// take substrings of it for the whole run. The ranges in the text are typed by hand: `--limit
// 1..=64` for the gc preview repeats kMaxPreviewLimit, so a change to that constant has to be made
// here too.
std::string_view usage_text() {
  // The compiler joins these literals into one string, so each line has to carry its own line feed
  // or it runs into the next. ci_usage searches for the first "   or: vorn ci plan [" and then for
  // "   (every verb accepts --state-dir STATE_DIR)"; both must stay, spelled exactly so and in
  // this order. Whatever stands between them is shown in the ci usage as well, the `vorn ui` line
  // included, so a new ci verb belongs in that stretch.
  static constexpr std::string_view kUsage =
      "   or: vorn act plan --workspace WORKSPACE --workflow RELATIVE_YML --event pull_request|push|release --mode minimal|test|full --sha 40_HEX --act-version VERSION [--act-bin PATH] [--job ID] [--json]\n"
      "   or: vorn act run|report|plan --adapter (deprecated aliases of vorn ci run|report|plan --adapter)\n"
      "   or: vorn ci plan [--workspace P] [--provider github] [--workflow F] [--job J] [--trigger pr|push|release | --event workflow_dispatch|workflow_call] [--input K=V]... [--matrix K:V]... [--env K=V]... [--mode minimal|test|full] [--sha S] [--json]\n"
      "   or: vorn ci plan --adapter RELATIVE_JSON --workspace P --event pull_request|push|release --mode minimal|test|full --sha 40_HEX --repo-owner O --repo-name N [--base-sha S] [--pr-number N --head-owner O --head-name N --head-ref R --base-ref R --author-login L] [--json]  (fleet adapter V1 plan, JSON on stdout)\n"
      "   or: vorn ci run <plan options> [--engine act] [--pr-number N] [--timeout-secs N] [--github-token] [--wait [--deadline-ms N]] [--json]\n"
      "   or: vorn ci list [--workspace P] [--state queued|running|done] [--limit N] [--json]\n"
      "   or: vorn ci show RUN [--json]\n"
      "   or: vorn ci logs RUN [--job K] [--step S] [--since-seq N] [--follow] [--json]\n"
      "   or: vorn ci wait RUN [--deadline-ms N] [--json]\n"
      "   or: vorn ci cancel RUN [--json]\n"
      "   or: vorn ci report RUN [--tail N] [--json]\n"
      "   or: vorn ci retry RUN [--job K] [--json]\n"
      "   or: vorn ci runners [list|drain|resume|set-limit N|prune-cache [--older-than-secs N] [--max-bytes N]|cache|clear-cache] [--json]\n"
      "   or: vorn ui [--path /ci/runs/RUN] [--print|--browser]  (the widget when installed, else the browser; needs `[ui] enabled = true` in <state>/config.toml)\n"
      "   (every verb accepts --state-dir STATE_DIR)\n"
      "   or: vorn widget [--detach] [--state-dir STATE_DIR]\n"
      "   or: vorn widget install [--state-dir STATE_DIR]   (systemd user unit; Linux)\n"
      "usage: vorn mcp [--state-dir STATE_DIR]\n"
      "   or: vorn run --task NAME [--stack NAME] [--manifest PATH] [--state-dir STATE_DIR] [--deadline-ms 1..=14400000] [--output-limit 1..=67108864] [--no-ensure]\n"
      "   or: vorn run --stack NAME [--manifest PATH] [--state-dir STATE_DIR] [--deadline-ms 1..=14400000] [--output-limit 1..=67108864]\n"
      "   or: vorn secret set github_token [--from-gh] [--state-dir STATE_DIR] (value on stdin)\n"
      "   or: vorn secret status [--state-dir STATE_DIR] [--json]\n"
      "   or: vorn secret remove github_token [--state-dir STATE_DIR]\n"
      "   or: vorn daemon serve --state-dir STATE_DIR [--runner-slots N] [--runner-cpus CPUS] [--runner-memory SIZE] [--control-slots N] [--stall-seconds S] [--docker-proxy true|false]\n"
      "   or: vorn daemon status --state-dir STATE_DIR [--json]\n"
      "   or: vorn daemon stop --state-dir STATE_DIR [--json]\n"
      "   or: vorn daemon autostart (enable|disable|status) [--state-dir STATE_DIR] [--json]\n"
      "   or: vorn registry import-v4 --legacy-state-dir LEGACY_STATE_DIR --state-dir NEW_STATE_DIR --yes [--json]\n"
      "   or: vorn registry reconcile-v4 preview --state-dir STATE_DIR [--json]\n"
      "   or: vorn registry reconcile-v4 apply --state-dir STATE_DIR --apply --yes [--json]\n"
      "   or: vorn compose plan --file COMPOSE_YAML [--json]\n"
      "   or: vorn setup plan --state-dir STATE_DIR --workspace WORKSPACE --config LOCATOR (--refresh | --offline) [--json]\n"
      "   or: vorn setup prepare --state-dir STATE_DIR --workspace WORKSPACE --config LOCATOR (--refresh | --offline) --deadline-ms 1..=300000 --output-limit 1..=8388608 [--json]\n"
      "   or: vorn setup task --state-dir STATE_DIR --workspace WORKSPACE --config LOCATOR (--refresh | --offline) --task NAME --deadline-ms 1..=300000 --output-limit 1..=8388608 [--json]\n"
      "   or: vorn setup app-task --state-dir STATE_DIR --workspace WORKSPACE --config LOCATOR (--refresh | --offline) --task NAME --deadline-ms 1..=300000 --output-limit 1..=8388608 [--json]\n"
      "   or: vorn manifest app-task --state-dir STATE_DIR --workspace WORKSPACE --manifest RELATIVE_TOML --stack NAME --task NAME --deadline-ms 1..=14400000 --output-limit 1..=67108864 [--json]\n"
      "   or: vorn manifest ensure --state-dir STATE_DIR --workspace WORKSPACE --manifest RELATIVE_TOML --stack NAME --deadline-ms 1..=14400000 --output-limit 1..=67108864 [--json]\n"
      "   or: vorn manifest converge --state-dir STATE_DIR --workspace WORKSPACE --manifest RELATIVE_TOML --deadline-ms 1..=14400000 --output-limit 1..=67108864 [--json]\n"
      "   or: vorn setup ensure --state-dir STATE_DIR --workspace WORKSPACE --config LOCATOR (--refresh | --offline) --deadline-ms 1..=300000 --output-limit 1..=8388608 [--json]\n"
      "   or: vorn setup reconcile preview --state-dir STATE_DIR --workspace WORKSPACE [--after CURSOR] [--limit 1..=64] [--json]\n"
      "   or: vorn setup reconcile repair-missing --state-dir STATE_DIR --workspace WORKSPACE --candidate TOKEN --apply --yes [--json]\n"
      "   or: vorn setup done --state-dir STATE_DIR --workspace WORKSPACE --yes [--json]\n"
      "   or: vorn setup stop-retired --state-dir STATE_DIR --workspace WORKSPACE --candidate TOKEN --apply --yes [--json]\n"
      "   or: vorn jobs [--state-dir STATE_DIR] [--json]\n"
      "   or: vorn job status --state-dir STATE_DIR --job-id ID [--json]\n"
      "   or: vorn job logs --state-dir STATE_DIR --job-id ID [--after CURSOR] [--limit 1..=256] [--json]\n"
      "   or: vorn job cancel --state-dir STATE_DIR --job-id ID [--json]\n"
      "   or: vorn scan [--state-dir STATE_DIR] [--ttl-seconds N] [--ack] [--json]\n"
      "   or: vorn gc --unmanaged [--state-dir STATE_DIR] [--ttl-seconds N] [--include ID]... [--apply --yes] [--json]\n"
      "   or: vorn gc preview --state-dir STATE_DIR --workspace WORKSPACE [--after CURSOR] [--limit 1..=64] [--json]\n"
      "   or: vorn gc apply --state-dir STATE_DIR --workspace WORKSPACE --candidate TOKEN --apply --yes [--json]\n"
      "   or: vorn manifest volume-gc preview --state-dir STATE_DIR --workspace WORKSPACE [--after CURSOR] [--limit 1..=64] [--json]\n"
      "   or: vorn manifest volume-gc apply --state-dir STATE_DIR --workspace WORKSPACE --candidate TOKEN --apply --yes [--json]\n"
      "   or: vorn manifest volume-release preview --state-dir STATE_DIR --workspace WORKSPACE [--after CURSOR] [--limit 1..=64] [--json]\n"
      "   or: vorn manifest volume-release apply --state-dir STATE_DIR --workspace WORKSPACE --candidate TOKEN --apply --yes [--json]\n";
  return kUsage;
}

// Nothing here ends the process: the caller has to return the status, or it would carry on after
// printing the help. The ci dispatcher does not come through here; it sends its shorter usage
// through refuse, with status 3.
int usage() {
  const std::string_view text = usage_text();
  // Writes by length, because a string_view promises no terminating zero, and without a format
  // string, so a percent sign added to the text would print as it is. The count written is
  // ignored, and a failed write still leaves the caller with the usage status.
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Pushes the text out before the caller goes on, in case standard error has been given a buffer.
  std::fflush(stderr);
  // Differs from the 1 that gc_failure gives, so a script can tell a malformed command from a
  // failed request.
  return 2;
}

}  // namespace vorn_native
