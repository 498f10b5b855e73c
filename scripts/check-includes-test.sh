#!/usr/bin/env bash
# The layer check's own test: small made-up trees (a header or two per target,
# an include map as CMake writes it, a floors file) that break one rule each,
# each of which must fail the check with the line that names the break, and
# the real build, which must pass.
#   check-includes-test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: check-includes-test.sh BUILD_DIR}"
check="$PWD/scripts/check-includes.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# target NAME [DEP...]: a static library with one header, include/NAME/NAME.hpp,
# that links DEPs; its include lines are added with `includes`.
target() {
  local name=$1
  shift
  mkdir -p "$tmp/tree/$name/include/$name"
  : >"$tmp/tree/$name/include/$name/$name.hpp"
  printf 'target\t%s\tSTATIC_LIBRARY\n' "$name" >>"$tmp/map/include-map.txt"
  printf 'dirs\t%s\n' "$tmp/tree/$name/include" >>"$tmp/map/include-map.txt"
  printf 'incs\t%s\n' "$tmp/tree/$name/include" >>"$tmp/map/include-map.txt"
  local dep
  for dep in "$@"; do printf 'deps\t%s\n' "$dep" >>"$tmp/map/include-map.txt"; done
}
# includes NAME OTHER: NAME's header includes OTHER's header.
includes() { printf '#include "%s/%s.hpp"\n' "$2" "$2" >>"$tmp/tree/$1/include/$1/$1.hpp"; }
fresh() { rm -rf "$tmp/tree" "$tmp/map"; mkdir -p "$tmp/tree" "$tmp/map"; }

# expect CASE pass|fail [TEXT...]: runs the check on the tree built so far
# with the floors given on stdin; it must end as said and print every TEXT.
expect() {
  local name=$1 want=$2 rc=0
  shift 2
  cat >"$tmp/floors.txt"
  bash "$check" "$tmp/map" "$tmp/floors.txt" >"$tmp/out" 2>&1 || rc=$?
  local ok=1 text
  if [ "$want" = pass ] && [ "$rc" -ne 0 ]; then ok=0; fi
  if [ "$want" = fail ] && [ "$rc" -ne 1 ]; then ok=0; fi
  for text in "$@"; do grep -qF -- "$text" "$tmp/out" || ok=0; done
  if [ "$ok" = 1 ]; then
    echo "ok: $name"
  else
    failed=1
    echo "FAILED: $name (exit $rc, expected to $want, printing:" "$@" ")"
    sed 's/^/    /' "$tmp/out"
  fi
}

three_floors='top: high
middle: mid
bottom: low'

fresh
target low
target mid low
target high mid low
includes mid low
includes high mid
includes high low
expect "links and includes that go down pass" pass "3 targets follow their links down 3 floors" <<<"$three_floors"

# An include of a floor above that the link line also names passes the
# link-to-include comparison; only the floors catch it.
fresh
target low mid
target mid low
target high mid
includes low mid
includes mid low
includes high mid
expect "an upward include with its upward link fails" fail \
  "$tmp/tree/low/include/low/low.hpp:1: includes mid/mid.hpp of mid, which stands above low (middle over bottom)" \
  "low: links mid, which stands above low (middle over bottom)" <<<"$three_floors"

fresh
target low
target mid low
target other mid
includes mid low
includes other mid
expect "a link beside on the same floor fails" fail \
  "$tmp/tree/other/include/other/other.hpp:1: includes mid/mid.hpp of mid, which stands beside other on middle" \
  "other: links mid, which stands beside other on middle" <<'EOF'
middle: mid other
bottom: low
EOF

fresh
target low
target mid low
target stray low
includes mid low
includes stray low
expect "a target on no floor fails" fail "stray: stands on no floor; place it in $tmp/floors.txt" <<'EOF'
middle: mid
bottom: low
EOF

fresh
target low
target mid low
includes mid low
expect "a placed target the build lacks passes" pass "placed but not in this build: later" <<'EOF'
top: later
middle: mid
bottom: low
EOF

# A test-only target may use its own floor's library; a library may not use a
# test-only target, even one from below.
fresh
target low
target low_tests low
target low_helpers
target mid low_helpers
includes low_tests low
includes mid low_helpers
expect "tests use their own floor, libraries use no tests" fail \
  "mid: links low_helpers, which is test-only (bottom)" <<'EOF'
middle: mid
bottom: low
  test: low_tests low_helpers
EOF

# One allowance covers a break; the other, for a link that goes down,
# breaks nothing and is named for removal.
fresh
target low mid
target mid low
includes low mid
includes mid low
expect "an allowed break passes, a needless allowance is named" pass "1 known break(s) allowed" \
  "allows mid -> low, which breaks no floor any more; remove the line" <<'EOF'
middle: mid
bottom: low
allow low -> mid
allow mid -> low
EOF

fresh
target low
expect "a target on two floors fails" fail "low stands on a floor already (line 1)" <<'EOF'
middle: low
bottom: low
EOF

rc=0
bash "$check" "$build" >"$tmp/out" 2>&1 || rc=$?
if [ "$rc" -eq 0 ]; then
  echo "ok: the real tree follows its floors"
else
  failed=1
  echo "FAILED: the real tree breaks its floors (exit $rc)"
  sed 's/^/    /' "$tmp/out"
fi
exit "$failed"
