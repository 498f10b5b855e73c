#!/usr/bin/env bash
# Writes cmake/start-order.txt: the functions of the vorn program that its
# short verbs run, in the order they first run. The program's link lays them
# out first, together, so a verb maps a few pages of code instead of one
# scattered page in every 64 KiB of a 12 MB text: on a virtual machine each
# of those page faults costs microseconds, and a verb like `vorn daemon
# status` took some 60 of them.
#
# Run it after changes to the start-up or client code, on a build of the
# current tree:  scripts/start-order.sh [BUILD_DIR]   (needs valgrind)
# A name the program no longer has is skipped by the linker, so a stale list
# only gives back part of the gain; the start-order test says when too little
# of it still matches.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
vorn="$build/bin/vorn"
[ -x "$vorn" ] || { echo "start-order: $vorn not found; build the vorn target first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "start-order: needs valgrind" >&2; exit 1; }

work="$(mktemp -d)"
state="$work/state"
cleanup() {
  "$vorn" daemon stop --state-dir "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$vorn" daemon serve --state-dir "$state" >/dev/null 2>&1 &
for _ in $(seq 300); do
  "$vorn" daemon status --state-dir "$state" >/dev/null 2>&1 && break
  sleep 0.1
done
"$vorn" daemon status --state-dir "$state" >/dev/null

# The verbs that agents and scripts call in loops, and the start every verb
# shares. Their exit status does not matter: an unknown job is a short verb
# too.
runs=(
  "--version"
  "daemon status --state-dir $state"
  "daemon status --state-dir $state --json"
  "jobs --state-dir $state"
  "jobs --state-dir $state --json"
  "job status --state-dir $state --job-id 00000000-0000-0000-0000-000000000000 --json"
  "ci list --state-dir $state --json"
)
i=0
for args in "${runs[@]}"; do
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$i" "$vorn" $args >/dev/null 2>&1 || true
  i=$((i + 1))
done

python3 - "$vorn" "$root/cmake/start-order.txt" "$work"/cg.* <<'EOF'
import re, sys
program, out_path, files = sys.argv[1], sys.argv[2], sys.argv[3:]
order, seen = [], set()
for path in sorted(files, key=lambda p: int(p.rsplit('.', 1)[1])):
    objects, names, ran = {}, {}, []
    current = None
    for line in open(path, errors='replace'):
        line = line.rstrip('\n')
        m = re.match(r'^(c?ob)=\((\d+)\)(?: (.*))?$', line)
        if m:
            kind, ident, name = m.groups()
            if name:
                objects[ident] = name
            if kind == 'ob':
                current = objects.get(ident)
            continue
        m = re.match(r'^(c?fn)=\((\d+)\)(?: (.*))?$', line)
        if m:
            kind, ident, name = m.groups()
            if name:
                names[ident] = name
            if kind == 'fn' and current == program:
                ran.append(int(ident))
    # Callgrind numbers functions as it first meets them.
    for ident in sorted(set(ran)):
        name = names.get(str(ident))
        # Skips callgrind's own names: addresses and "(below main)".
        if name and not name.startswith('0x') and ' ' not in name and name not in seen:
            seen.add(name)
            order.append(name)
with open(out_path, 'w') as out:
    out.write('# The vorn program\'s start-up and short-verb functions, in the order they\n'
              '# first run; the link lays them out first. Written by scripts/start-order.sh.\n')
    for name in order:
        out.write(name + '\n')
print(f'start-order: {len(order)} functions written to {out_path}')
EOF
