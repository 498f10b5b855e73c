#!/usr/bin/env bash
# The link graph is the plan: every file of a target may include the headers
# of its own target and of the project libraries that target links directly,
# and every project library it links is included by at least one of its files.
# Reads the map CMake writes at configure time (build/include-map.txt) and
# fails naming the file, the header and the target that breaks either rule.
#   check-includes.sh [BUILD_DIR]    default build
set -euo pipefail
cd "$(dirname "$0")/.."
map="${1:-build}/include-map.txt"
if [ ! -f "$map" ]; then
  echo "check-includes: $map is missing; configure the build first" >&2
  exit 2
fi
exec python3 - "$map" <<'EOF'
import os, re, sys

targets = {}  # name -> {"kind", "dirs", "incs", "deps"}
with open(sys.argv[1]) as f:
    for line in f:
        field, _, value = line.rstrip("\n").partition("\t")
        if field == "target":
            name, kind = value.split("\t")
            current = targets[name] = {"kind": kind, "dirs": [], "incs": [], "deps": []}
        else:
            current[field].append(value)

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
failures = []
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
                if owner not in deps:
                    failures.append(f"{os.path.relpath(path)}:{number}: includes {m.group(2)} of {owner}, "
                                    f"which {name} does not link")
    # An INTERFACE library has no sources of its own: what it links is what
    # its users receive, so an aggregate may link more than its headers use.
    if t["kind"] != "INTERFACE_LIBRARY" or t["dirs"]:
        for dep in sorted(deps - used):
            failures.append(f"{name}: links {dep}, which none of its files includes")
for line in failures:
    print(line, file=sys.stderr)
if failures:
    print(f"check-includes: {len(failures)} problem(s)", file=sys.stderr)
    sys.exit(1)
print(f"check-includes: {len(targets)} targets follow their links")
EOF
