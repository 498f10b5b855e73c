"""The CI tools from Python: keyword arguments in, the parsed reply out."""

import json
import subprocess

import pytest

import vorn._native as native
from conftest import git_workspace, run_python
from same_objects import same


def test_list_with_no_arguments_answers_typed_json(daemon):
    reply = native.Client(daemon.state).ci("list")
    assert isinstance(reply, dict)
    assert reply["runs"] == []
    runners = reply["runners"]
    assert isinstance(runners, dict)
    assert type(runners["limit"]) is int and type(runners["drained"]) is bool


def test_plan_runs_in_process_for_a_git_workspace(daemon, tmp_private):
    ws = git_workspace(tmp_private)
    plan = native.Client(daemon.state).ci("plan", workspace=ws)
    assert plan["workflow"] == ".github/workflows/ci.yml"
    assert plan["dirty"] is False
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ws, capture_output=True, text=True).stdout.strip()
    assert plan["sha"] == head


def test_tool_failures(daemon):
    c = native.Client(daemon.state)
    with pytest.raises(RuntimeError) as e:
        c.ci("nope")
    assert str(e.value) == "unknown CI tool vorn_ci_nope"
    with pytest.raises(RuntimeError) as e:
        c.ci("list", limit=float("inf"))
    assert str(e.value).startswith("invalid arguments: ")
    with pytest.raises(RuntimeError) as e:
        c.ci("list", bogus=1)
    assert str(e.value).startswith("invalid arguments: ")
    with pytest.raises(RuntimeError) as e:
        c.ci("status", run="00000000-0000-4000-8000-000000000000")
    assert "no run" in str(e.value)
    # `tool` binds to the method's own parameter.
    assert isinstance(c.ci(tool="list"), dict)
    with pytest.raises(TypeError):
        c.ci("list", tool="list")


def test_what_an_error_repeats_of_an_argument_is_cut(daemon, tmp_private):
    c = native.Client(daemon.state)

    def refusal(*args, **kwargs):
        with pytest.raises(RuntimeError) as e:
            c.ci(*args, **kwargs)
        return str(e.value)

    text = refusal("x" * 100_000)
    assert text == "unknown CI tool vorn_ci_" + "x" * 248 + "... [cut: 100008 bytes in all]"
    text = refusal("status", run="r" * 60_000)
    assert text.startswith('not_found: no run "rrr') and text.endswith('"... [cut: 60000 bytes in all]')
    assert len(text) < 400
    text = refusal("plan", workspace=tmp_private + "/" + "w" * 5000)
    assert text.startswith("refused: workspace ") and "... [cut: " in text and len(text) < 400
    # Arguments too large for a tool are refused as such, not as a daemon
    # that did not answer.
    assert refusal("status", run="r" * 100_000) == (
        "invalid arguments: the arguments are 100011 bytes, over the 65536-byte tool limit")
    # A NUL would cut the name short, to a tool that exists.
    with pytest.raises(ValueError) as e:
        c.ci("list\0x")
    assert str(e.value) == "tool must not contain a NUL character"



def test_replies_are_what_json_loads_gives_for_the_tool_text(daemon, tmp_private):
    ws = git_workspace(tmp_private, workflow="name: ci\non: [push, workflow_dispatch]\njobs:\n  build:\n"
                       "    runs-on: ubuntu-latest\n    steps:\n      - run: echo hello\n")
    calls = [
        ("list", {}),
        ("runners", {"action": "list"}),
        ("plan", {"workspace": ws}),
        ("plan", {"workspace": ws, "trigger": "workflow_dispatch", "matrix": {"os": "linux"},
                  "inputs": {"key": 'v"al\\ \u00e9 \U0001F600 /', "z": "", "A_b-1": "1"}, "env": {"E": 'x"y'}}),
    ]
    # The same calls through the MCP server, whose tool text is the reply's
    # compact JSON, as the dispatcher gives it to both.
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}]
    lines += [{"jsonrpc": "2.0", "id": 2 + k, "method": "tools/call",
               "params": {"name": "vorn_ci_" + tool, "arguments": arguments}}
              for k, (tool, arguments) in enumerate(calls)]
    code = "import sys, vorn._native as n; sys.stdout.flush(); n.run_mcp(sys.argv[1])"
    r = run_python(code, daemon.state, input="".join(json.dumps(line) + "\n" for line in lines))
    assert r.returncode == 0, r.stderr
    answers = [json.loads(line) for line in r.stdout.splitlines()][1:]
    assert len(answers) == len(calls)
    c = native.Client(daemon.state)
    for (tool, arguments), answer in zip(calls, answers):
        assert answer["result"]["isError"] is False, answer
        text = answer["result"]["content"][0]["text"]
        got = c.ci(tool, **arguments)
        assert same(got, json.loads(text)), (tool, got, text)
        assert list(got) == sorted(got)
