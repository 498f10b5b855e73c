#!/usr/bin/env bash
# The program's start order holds: most functions cmake/start-order.txt names
# are still in the vorn program, and its link laid them out together at the
# start of its text.
#   start-order-test.sh PROGRAM
set -euo pipefail
cd "$(dirname "$0")/.."
program="${1:?usage: start-order-test.sh PROGRAM}"
nm --defined-only -n "$program" | python3 -c '
import sys
listed = {l.strip() for l in open("cmake/start-order.txt") if l.strip() and not l.startswith("#")}
text = [(int(f[0], 16), f[2]) for f in (l.split() for l in sys.stdin) if len(f) == 3 and f[1] in "tTwW"]
have = {name for _, name in text}
present = [address for address, name in text if name in listed]
found = len(listed & have)
if not present or found * 4 < len(listed) * 3:
    sys.exit(f"start order: only {found} of the {len(listed)} functions "
             "cmake/start-order.txt names are in the program; run scripts/start-order.sh")
# Without the order they spread over the whole text; with it they sit in
# its first twentieth, in an optimized build as in a sanitized one.
start, end = text[0][0], text[-1][0]
share = (max(present) - start) / (end - start)
if share > 0.1:
    sys.exit(f"start order: the listed functions reach {share:.0%} into the text; "
             "the link did not lay them out first")
print(f"start order: {found} of {len(listed)} listed functions, in the first {share:.1%} of the text")
'
