#!/usr/bin/env bash
# An agent's session with `vorn mcp`, the MCP server on standard input and
# output: it initializes, lists the tools, plans a CI run of the example
# workflow in a fresh git repository (no daemon needed) and asks for the
# daemon's status, which without a daemon is a tool error, never a protocol
# error. The server starts no daemon; nothing is left behind.
set -euo pipefail
vorn=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
mkdir "$repo"
cp -r "$here/ci/.github" "$repo/"
git -C "$repo" init -q
git -C "$repo" add .github
git -C "$repo" -c user.email=example@localhost -c user.name=example commit -qm "example workflow"
mkdir -m 700 "$work/state"
repo_json=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$repo")
echo "== vorn mcp --state-dir <empty state directory>"
{
  echo '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"example","version":"1"}}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  echo '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  echo "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"vorn_ci_plan\",\"arguments\":{\"workspace\":$repo_json}}}"
  echo '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"vorn_status","arguments":{}}}'
} | "$vorn" mcp --state-dir "$work/state" | python3 -c '
import json, sys
for line in sys.stdin:
    answer = json.loads(line)
    result = answer.get("result", {})
    if answer["id"] == 1:
        print("initialized:", result["serverInfo"]["name"], "protocol", result["protocolVersion"])
    elif answer["id"] == 2:
        print("tools:", len(result["tools"]), "(" + ", ".join(t["name"] for t in result["tools"][:3]) + ", ...)")
    else:
        print("isError" if result.get("isError") else "result", result["content"][0]["text"][:300])
'
