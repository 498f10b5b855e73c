"""The CI tools from Python: keyword arguments in, the parsed reply out."""

import subprocess

import pytest

import vorn._native as native
from conftest import git_workspace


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

