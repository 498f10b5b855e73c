"""Ctrl-C ends a call that waits on a daemon that does not answer, at once,
with KeyboardInterrupt, and the module goes on working; it ends run_mcp."""

import json
import signal
import subprocess
import sys
import time

from conftest import fake_endpoint, python_env

# A call of each kind that waits: a daemon request (three seconds before it
# gives up on a silent peer) and a CI tool (thirty). Each is announced, then
# interrupted by the test; afterwards the same process uses a live daemon.
CALLS = r"""
import sys, time
import vorn._native as native

silent = native.Client(sys.argv[1])
for call in (lambda: silent.job_status(1), lambda: silent.ci("list")):
    print("calling", flush=True)
    start = time.monotonic()
    try:
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except BaseException as e:
        outcome = type(e).__name__
    print(outcome, time.monotonic() - start, flush=True)
live = native.Client(sys.argv[2])
print("after", live.ci("list")["runs"], live.status().schema_version > 0, flush=True)
"""


def child(code, *args, stdin=subprocess.DEVNULL):
    return subprocess.Popen([sys.executable, "-c", code, *args], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=python_env())


def test_ctrl_c_ends_a_call_that_waits_on_a_silent_daemon(daemon, tmp_private):
    with fake_endpoint(tmp_private, "silent"):
        proc = child(CALLS, tmp_private, daemon.state)
        try:
            for _ in range(2):
                assert proc.stdout.readline() == "calling\n"
                time.sleep(0.3)
                proc.send_signal(signal.SIGINT)
                outcome, seconds = proc.stdout.readline().split()
                assert outcome == "KeyboardInterrupt", proc.stderr.read()
                assert float(seconds) < 2.0
            assert proc.stdout.readline() == "after [] True\n", proc.stderr.read()
            assert proc.wait(timeout=60) == 0
        finally:
            proc.kill()
            proc.wait()


def mcp_line(proc, message):
    proc.stdin.write(json.dumps(message) + "\n")
    proc.stdin.flush()


def ended_by_ctrl_c(proc):
    """SIGINT ends the server with KeyboardInterrupt while its input stays
    open."""
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("run_mcp went on serving after SIGINT")
    assert "KeyboardInterrupt" in proc.stderr.read()


RUN_MCP = "import sys, vorn._native as n; n.run_mcp(sys.argv[1])"


def test_ctrl_c_ends_run_mcp_waiting_for_input(daemon):
    proc = child(RUN_MCP, daemon.state, stdin=subprocess.PIPE)
    try:
        mcp_line(proc, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})
        assert json.loads(proc.stdout.readline())["id"] == 1
        ended_by_ctrl_c(proc)
    finally:
        proc.stdin.close()


def test_ctrl_c_ends_run_mcp_in_a_tool_call_on_a_silent_daemon(tmp_private):
    with fake_endpoint(tmp_private, "silent"):
        proc = child(RUN_MCP, tmp_private, stdin=subprocess.PIPE)
        try:
            mcp_line(proc, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})
            assert json.loads(proc.stdout.readline())["id"] == 1
            mcp_line(proc, {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                            "params": {"name": "vorn_ci_list", "arguments": {}}})
            start = time.monotonic()
            ended_by_ctrl_c(proc)
            assert time.monotonic() - start < 5
        finally:
            proc.stdin.close()
