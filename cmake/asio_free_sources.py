#!/usr/bin/env python3
"""Prints, one a line, the C++ sources under ROOT that never reach an Asio or
Beast header through their includes.

Loading the precompiled Asio headers costs a unit seconds of the compiler's
time, so the build gives the precompiled header only to the units that use
it. The search follows quoted and angle includes that resolve inside the
tree (beside the including file, the library's src/ and tests/, and every
include/ folder); system headers other than Boost's Asio and Beast are not
followed. A unit it misjudges still builds: one that needs Asio but was
listed here parses the headers itself, which is only slower.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
SKIP = {".git", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
USES = ("boost/asio", "boost/beast")

include_dirs = []
sources = []
for here, dirs, files in os.walk(ROOT):
    dirs[:] = [d for d in dirs if d not in SKIP and not d.startswith("build")]
    if os.path.basename(here) == "include":
        include_dirs.append(here)
    sources += [os.path.join(here, f) for f in files if f.endswith((".cpp", ".cc"))]


def library_dirs(path):
    # The folders a library's own units may include from without a prefix.
    parts = path.split(os.sep)
    for marker in ("src", "tests", "bench", "fuzz"):
        if marker in parts:
            base = os.sep.join(parts[: len(parts) - 1 - parts[::-1].index(marker)])
            return [os.path.join(base, d) for d in ("src", "tests")]
    return []


def resolve(name, including):
    for d in [os.path.dirname(including)] + library_dirs(including) + include_dirs:
        candidate = os.path.join(d, name)
        if os.path.isfile(candidate):
            return candidate
    return None


memo = {}


def reaches_asio(path, stack):
    if path in memo:
        return memo[path]
    if path in stack:
        return False
    stack.add(path)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        text = ""
    found = False
    for name in INCLUDE.findall(text):
        if name.startswith(USES):
            found = True
            break
        target = resolve(name, path)
        if target and reaches_asio(target, stack):
            found = True
            break
    stack.discard(path)
    memo[path] = found
    return found


for source in sorted(sources):
    if not reaches_asio(source, set()):
        print(source)
