#!/usr/bin/env bash
# What `cmake --install` gives a user, checked from a temporary prefix P:
# exactly the program, the Python module and the documents (no test-only
# program, no stand-in build); P/bin/vorn runs; the module imports from P's
# site-packages folder with the interpreter's default path plus that folder
# (nothing of the build tree on the path); and `vorn daemon autostart`, run
# from P/bin/vorn, writes a unit that starts P/bin/vorn. HOME and
# XDG_CONFIG_HOME are temporary and systemctl is a stand-in on PATH, so the
# real user's systemd is never asked.
#
# Usage: scripts/install-test.sh BUILD_DIR [PYTHON]
set -euo pipefail

build=$(cd "${1:?usage: install-test.sh BUILD_DIR [PYTHON]}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
python=${2:-/usr/bin/python3}
work=$(mktemp -d /tmp/vorn-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
P=$work/prefix
fail() { echo "install-test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$P" >"$work/install.log" || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

site=$(cmake -L -N "$build" | sed -n 's/^VORN_PYTHON_INSTALL_DIR:STRING=//p')
[ -n "$site" ] || fail "the build names no VORN_PYTHON_INSTALL_DIR"
expected=$( {
  echo "bin/vorn"
  echo "$site/vorn/_native.abi3.so"
  echo "share/doc/vorn/README.md"
  for d in "$source"/docs/*.md; do echo "share/doc/vorn/${d##*/}"; done
} | sort)
actual=$(cd "$P" && find . -type f -o -type l | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "the installed tree differs from the expected one (< expected, > installed)"
fi

version=$("$P/bin/vorn" --version)
[ "$version" = "$("$build/bin/vorn" --version)" ] || fail "P/bin/vorn --version printed '$version'"

# The interpreter's own path, plus the installed folder; run from the empty
# work folder so that the current directory brings nothing in either.
# A sanitizer build's module needs the sanitizer runtime loaded first.
preload=()
[ -n "${VORN_INSTALL_PYTHON_PRELOAD:-}" ] && preload=(LD_PRELOAD="$VORN_INSTALL_PYTHON_PRELOAD" ASAN_OPTIONS=detect_leaks=0)
imported=$(cd "$work" && env -u PYTHONPATH -u PYTHONHOME "${preload[@]}" "$python" -c '
import sys
sys.path.append(sys.argv[1])
import vorn._native as n
print(n.__file__)
print(n.native_version())
' "$P/$site")
[ "$imported" = "$P/$site/vorn/_native.abi3.so
${version#vorn }" ] || fail "the module imported as: $imported"

# systemctl stand-in: records its arguments; exits with what the test asks.
mkdir -p "$work/stub" "$work/home" "$work/config"
cat >"$work/stub/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
exit "${STUB_STATUS:-0}"
EOF
chmod +x "$work/stub/systemctl"
run_autostart() {
  env -i PATH="$work/stub:/usr/bin:/bin" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    STUB_LOG="$work/systemctl.log" STUB_STATUS="$1" "$P/bin/vorn" daemon autostart "${@:2}"
}
unit=$work/home/.config/systemd/user/com.brannoc.vorn.service

run_autostart 0 enable --state-dir "$work/state" >"$work/enable.out" || fail "autostart enable failed"
grep -qxF "ExecStart=$P/bin/vorn daemon serve --state-dir $work/state" "$unit" \
  || { cat "$unit" >&2; fail "the unit does not start $P/bin/vorn"; }
grep -qxF -- "--user enable --now com.brannoc.vorn" "$work/systemctl.log" || fail "systemctl enable was not run"
run_autostart 0 disable >/dev/null || fail "autostart disable failed"
[ ! -e "$unit" ] || fail "disable left the unit"

# A failed enable reads as written and not registered, and disable removes
# the unit while systemctl still fails.
if run_autostart 1 enable --state-dir "$work/state" >/dev/null 2>"$work/enable.err"; then
  fail "enable succeeded although systemctl failed"
fi
grep -qF "is written but not enabled" "$work/enable.err" || { cat "$work/enable.err" >&2; fail "the failed enable says nothing of the unit"; }
run_autostart 1 status >"$work/status.out"
grep -qx "written:    true" "$work/status.out" && grep -qx "registered: false" "$work/status.out" \
  || { cat "$work/status.out" >&2; fail "status after a failed enable"; }
run_autostart 1 disable >/dev/null 2>"$work/disable.err" || { cat "$work/disable.err" >&2; fail "disable after a failed enable"; }
[ ! -e "$unit" ] || fail "disable after a failed enable left the unit"
[ -z "$(ls -A "$work/config")" ] || fail "something was written below XDG_CONFIG_HOME"

echo "install-test: installed tree of $P:"
(cd "$P" && find . | sort | sed 's|^\./||;/^\.$/d;s|^|  |')
