"""run_mcp: the MCP server on the process's own standard streams."""

import json
import os
import shutil
import subprocess
import sys

import pytest

import vorn._native as native
from conftest import PRELOAD, SOURCE_DIR, python_env

RUN = "import sys, vorn._native as n; sys.stdout.flush(); print(repr(n.run_mcp(sys.argv[1])), file=sys.stderr)"


def serve(state, lines):
    return subprocess.run([sys.executable, "-c", RUN, state], input="".join(l + "\n" for l in lines),
                          capture_output=True, text=True, timeout=120, env=python_env())


def test_input_at_its_end_returns_none(tmp_private):
    r = subprocess.run([sys.executable, "-c", RUN, tmp_private], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120, env=python_env())
    assert r.returncode == 0, r.stderr
    assert r.stdout == "" and r.stderr.strip() == "None"


def test_a_session_on_descriptors_zero_and_one(daemon):
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "t", "version": "1"}}}
    listed = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
    call = {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "vorn_status", "arguments": {}}}
    r = serve(daemon.state, [json.dumps(init), json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
                             json.dumps(listed), json.dumps(call)])
    assert r.returncode == 0, r.stderr
    answers = [json.loads(line) for line in r.stdout.splitlines()]
    assert [a["id"] for a in answers] == [1, 2, 3]
    names = [t["name"] for t in answers[1]["result"]["tools"]]
    assert "vorn_status" in names and "vorn_ci_list" in names
    assert answers[2]["result"].get("isError") is not True
    assert r.stderr.strip() == "None"


def test_state_dir_types():
    with pytest.raises(TypeError) as e:
        native.run_mcp(b"/state")
    assert "state_dir" in str(e.value)
    with pytest.raises(TypeError):
        native.run_mcp()


def node_modules():
    for root in (SOURCE_DIR, os.getcwd()):
        path = os.path.join(root, "node_modules", "@modelcontextprotocol", "sdk")
        if root and os.path.isdir(path):
            return os.path.join(root, "node_modules")
    return None


def test_the_sdk_client_runs_a_session(daemon):
    modules = node_modules()
    node = shutil.which("node")
    if not modules or not node:
        pytest.skip("the MCP SDK's client is not installed (npm ci)")
    script = os.path.join(os.path.dirname(__file__), "mcp_session.mjs")
    # The script is copied next to the packages so that Node resolves them.
    copy = os.path.join(os.path.dirname(modules), ".vorn-native-mcp-session.mjs")
    shutil.copyfile(script, copy)
    try:
        r = subprocess.run([node, copy, sys.executable, daemon.state], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, VORN_NATIVE_PRELOAD=PRELOAD or ""))
    finally:
        os.unlink(copy)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout.strip().splitlines()[-1])
    assert "vorn_status" in got["tools"] and "vorn_ci_run" in got["tools"]
    assert got["status_error"] is False and got["status"]
    assert got["compose_error"] is True
