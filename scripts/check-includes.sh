#!/usr/bin/env bash
# The link graph is the plan: every file of a target may include the headers
# of its own target and of the project libraries that target links directly,
# and every project library it links is included by at least one of its files.
# The plan has one way down: every target stands on a floor of
# scripts/floors.txt and links and includes only targets on floors below it.
# Reads the map CMake writes at configure time (build/include-map.txt) and
# fails naming the file and line, or the link, and the targets that break a
# rule.
#   check-includes.sh [BUILD_DIR [FLOORS_FILE]]    default build scripts/floors.txt
set -euo pipefail
cd "$(dirname "$0")/.."
map="${1:-build}/include-map.txt"
floors="${2:-scripts/floors.txt}"
if [ ! -f "$map" ]; then
  echo "check-includes: $map is missing; configure the build first" >&2
  exit 2
fi
if [ ! -f "$floors" ]; then
  echo "check-includes: $floors is missing" >&2
  exit 2
fi
exec python3 - "$map" "$floors" <<'EOF'
import os, re, sys

map_path, floors_path = sys.argv[1], sys.argv[2]

def shown(path):
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel

targets = {}  # name -> {"kind", "dirs", "incs", "deps"}
with open(map_path) as f:
    for line in f:
        field, _, value = line.rstrip("\n").partition("\t")
        if field == "target":
            name, kind = value.split("\t")
            current = targets[name] = {"kind": kind, "dirs": [], "incs": [], "deps": []}
        else:
            current[field].append(value)

# The floors, top first: each floor line names its targets, a "test:" line
# under it the floor's test-only targets, an "allow" line one known break.
name_re = r"[A-Za-z0-9_.+-]+"
floor_names = []       # by position in the file, top first
placed = {}            # target -> (position, line number)
test_only = set()
allowed = {}           # (user, used) -> line number
failures = []

def unreadable(number, why):
    print(f"{floors_path}:{number}: {why}", file=sys.stderr)
    sys.exit(2)

with open(floors_path) as f:
    for number, raw in enumerate(f, 1):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        allow = re.fullmatch(rf"allow\s+({name_re})\s*->\s*({name_re})", line)
        if allow:
            allowed[(allow.group(1), allow.group(2))] = number
            continue
        test = re.fullmatch(r"\s+test:(.*)", line)
        label, colon, names = line.partition(":")
        if test:
            if not floor_names:
                unreadable(number, "a test: line belongs under a floor")
            names = test.group(1)
        elif not colon or line[0].isspace() or not label.strip():
            unreadable(number, "expected '<floor>: <target> ...', '  test: <target> ...' or "
                               "'allow <target> -> <target>'")
        else:
            floor_names.append(label.strip())
        for target in names.split():
            if not re.fullmatch(name_re, target):
                unreadable(number, f"{target!r} is not a target name")
            if target in placed:
                failures.append(f"{floors_path}:{number}: {target} stands on a floor already "
                                f"(line {placed[target][1]})")
                continue
            placed[target] = (len(floor_names) - 1, number)
            if test:
                test_only.add(target)

def level(target):
    return len(floor_names) - 1 - placed[target][0]

def floor(target):
    return floor_names[placed[target][0]]

# Why `user` may not use `used`, or None when it may: a target uses the floors
# below its own; a test-only target also its own floor's targets that are not
# test-only; nothing but a test-only target uses one.
used_allowances = set()

def fault(user, used):
    if user not in placed or used not in placed:
        return None  # reported once, as a target without a floor
    if used in test_only and user not in test_only:
        why = f"which is test-only ({floor(used)})"
    elif level(used) > level(user):
        why = f"which stands above {user} ({floor(used)} over {floor(user)})"
    elif level(used) == level(user) and not (user in test_only and used not in test_only):
        why = f"which stands beside {user} on {floor(user)}"
    else:
        return None
    if (user, used) in allowed:
        used_allowances.add((user, used))
        return None
    return why

for name in sorted(targets):
    if name not in placed:
        failures.append(f"{name}: stands on no floor; place it in {floors_path}")
# A name of the floors that this build lacks breaks nothing: a build without
# tests has no test-only targets, and a target may be placed before it lands.
absent = [name for name in placed if name not in targets]

def norm(path):
    return os.path.normpath(path)

# Who owns a header: the target whose own folder (or, for a library, include
# folder) holds it most closely. A test executable owns only its tests/.
owners = []
for name, t in targets.items():
    folders = t["dirs"] + ([] if name.endswith("_tests") else t["incs"])
    owners += [(norm(d), name) for d in folders if os.path.isabs(d)]
owners.sort(key=lambda o: -len(o[0]))
search = sorted({d for d, _ in owners})

def owner_of(path):
    for folder, name in owners:
        if path == folder or path.startswith(folder + os.sep):
            return name
    return None

def resolve(includer, header, quoted, incs):
    candidates = [os.path.dirname(includer)] if quoted else []
    for d in candidates + [norm(i) for i in incs] + search:
        path = norm(os.path.join(d, header))
        if os.path.isfile(path):
            return path
    return None

# A dependency written as a generator expression counts by the target it names.
def dep_names(deps):
    for d in deps:
        yield from re.findall(r"[A-Za-z0-9_:.+-]+", re.sub(r"\$<[A-Z_]+:", " ", d))

include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
for name, t in sorted(targets.items()):
    deps = {d for d in dep_names(t["deps"]) if d in targets}
    used = set()
    files = []
    for d in t["dirs"]:
        if os.path.isfile(d):
            files.append(d)
        for root, _, names in os.walk(d):
            files += [os.path.join(root, n) for n in sorted(names) if n.endswith((".cpp", ".hpp", ".h", ".c"))]
    for path in files:
        if owner_of(norm(path)) != name:
            continue  # a nested folder of another target
        with open(path, errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = include.match(line)
                if not m:
                    continue
                header = resolve(path, m.group(2), m.group(1) == '"', t["incs"])
                owner = owner_of(header) if header else None
                if owner is None or owner == name:
                    continue
                used.add(owner)
                where = f"{shown(path)}:{number}: includes {m.group(2)} of {owner}"
                if owner not in deps:
                    failures.append(f"{where}, which {name} does not link")
                why = fault(name, owner)
                if why:
                    failures.append(f"{where}, {why}")
    for dep in sorted(deps):
        why = fault(name, dep)
        if why:
            failures.append(f"{name}: links {dep}, {why}")
    # An INTERFACE library has no sources of its own: what it links is what
    # its users receive, so an aggregate may link more than its headers use.
    if t["kind"] != "INTERFACE_LIBRARY" or t["dirs"]:
        for dep in sorted(deps - used):
            failures.append(f"{name}: links {dep}, which none of its files includes")
# A known break that is mended no longer needs its line; say so, without
# failing the build that mended it.
for (user, used), number in sorted(allowed.items(), key=lambda a: a[1]):
    if (user, used) not in used_allowances:
        print(f"check-includes: {floors_path}:{number}: allows {user} -> {used}, which breaks no "
              f"floor any more; remove the line", file=sys.stderr)
for line in failures:
    print(line, file=sys.stderr)
if failures:
    print(f"check-includes: {len(failures)} problem(s)", file=sys.stderr)
    sys.exit(1)
known = f", {len(used_allowances)} known break(s) allowed in {floors_path}" if used_allowances else ""
print(f"check-includes: {len(targets)} targets follow their links down {len(floor_names)} floors{known}")
if absent:
    print(f"check-includes: placed but not in this build: {' '.join(sorted(absent))}")
EOF
