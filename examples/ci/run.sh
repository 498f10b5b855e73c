#!/usr/bin/env bash
# Plans a CI run of this example's workflow offline with `vorn ci plan`: the
# example is copied into a fresh git repository, committed, and then changed,
# so the plan shows the commit it would run with " +dirty". Nothing is
# submitted and nothing is left behind.
set -euo pipefail
vorn=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/.github" "$work/"
git -C "$work" init -q
git -C "$work" add .github
git -C "$work" -c user.email=example@localhost -c user.name=example commit -qm "example workflow"
echo "an uncommitted change" >"$work/notes.txt"
echo "== vorn ci plan --workspace <example repository>"
"$vorn" ci plan --workspace "$work"
