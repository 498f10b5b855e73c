"""In-process setup planning: the policy words, the cache, the state
directory it writes."""

import os
import stat

import pytest

import vorn._native as native

DOC = ('version = 1\n[app]\nimage = "127.0.0.1:5055/app@sha256:' + "b" * 64 + '"\n'
       '[[app.mount]]\nsource = "."\ntarget = "/w"\n[task.t]\ncommand = "true"\n')


@pytest.fixture
def setup_doc(tmp_private):
    ws = os.path.join(tmp_private, "ws")
    os.mkdir(ws)
    doc = os.path.join(ws, "setup.toml")
    with open(doc, "w") as f:
        f.write(DOC)
    return tmp_private, ws, doc


@pytest.mark.parametrize("policy", ["Online_refresh", "ONLINE_REFRESH", "offline", "", "online_refresh "])
def test_policy_words_are_exact(setup_doc, policy):
    root, ws, doc = setup_doc
    state = os.path.join(root, "state")
    with pytest.raises(ValueError) as e:
        native.Client(state).plan_setup(ws, doc, policy=policy)
    assert str(e.value) == "policy must be 'online_refresh' or 'offline_cache_only'"
    assert not os.path.exists(state)


def test_offline_needs_the_cache_that_a_refresh_writes(setup_doc):
    root, ws, doc = setup_doc
    state = os.path.join(root, "state")
    c = native.Client(state)
    with pytest.raises(RuntimeError) as e:
        c.plan_setup(ws, doc, policy="offline_cache_only")
    assert str(e.value).startswith("setup acquisition: ")
    first = c.plan_setup(ws, doc, policy="online_refresh")
    second = c.plan_setup(workspace=ws, config_locator=doc, policy="online_refresh")
    assert first.content_sha256 == second.content_sha256
    cached = c.plan_setup(ws, doc, policy="offline_cache_only")
    assert cached.content_sha256 == first.content_sha256 and cached.applied is False
    # What planning made under the state directory is owner-only; the
    # workspace is untouched.
    for top, dirs, _ in os.walk(state):
        for d in [top] + [os.path.join(top, x) for x in dirs]:
            assert stat.S_IMODE(os.stat(d).st_mode) & 0o077 == 0, d
    assert sorted(os.listdir(ws)) == ["setup.toml"]


def test_planning_failures_are_runtime_errors(setup_doc):
    root, ws, _ = setup_doc
    c = native.Client(os.path.join(root, "state"))
    with pytest.raises(RuntimeError) as e:
        c.plan_setup(ws, os.path.join(root, "missing.toml"), policy="online_refresh")
    assert str(e.value).startswith("setup acquisition: ")
    with pytest.raises(TypeError):
        c.plan_setup(b"/ws", "x", policy="online_refresh")
