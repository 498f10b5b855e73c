"""Client's argument conversions and checks: one table of method, arguments
and the exception each call must raise before anything leaves the process.
A counting peer at the state directory's endpoint shows that no refused
call opened a connection."""

import os
import pathlib

import pytest

import vorn._native as native
from conftest import fake_endpoint

WS = "/work/ws"
LOC = "setup.toml"
SETUP = dict(policy="online_refresh", deadline_ms=1000, output_limit=4096)
MANIFEST = dict(deadline_ms=1000, output_limit=4096)

V, T, O, U = ValueError, TypeError, OverflowError, UnicodeEncodeError
POLICY = "policy must be 'online_refresh' or 'offline_cache_only'"

CASES = [
    # job identifiers and limits
    ("job_status", (0,), {}, V, "job_id must be positive"),
    ("job_status", (-1,), {}, O, None),
    ("job_status", (2 ** 64,), {}, O, None),
    ("job_status", ("1",), {}, T, "job_id"),
    ("job_status", (1.0,), {}, T, "job_id"),
    ("cancel_job", (0,), {}, V, "job_id must be positive"),
    ("job_logs", (0,), {"limit": 0}, V, "job_id must be positive"),
    ("job_logs", (1,), {"limit": 257}, V, "limit must be between 1 and 256"),
    ("job_logs", (1,), {"limit": 0}, V, "limit must be between 1 and 256"),
    ("job_logs", (1,), {"limit": 2 ** 32}, O, None),
    ("job_logs", (1,), {"after": -1}, O, None),
    ("job_logs", (1, 0), {}, T, None),
    ("registry_resources", (), {"limit": 0}, V, "limit must be between 1 and 64"),
    ("registry_resources", (), {"limit": 65}, V, "limit must be between 1 and 64"),
    ("registry_resources", (), {"limit": -1}, O, None),
    ("registry_resources", (), {"limit": "64"}, T, "limit"),
    ("registry_resources", (), {"bogus": 1}, T, None),
    ("setup_ensure_events", (), {"limit": 65}, V, "limit must be between 1 and 64"),
    ("setup_gc_preview", (WS,), {"limit": 65}, V, "limit must be between 1 and 64"),
    ("setup_gc_preview", (b"/ws",), {}, T, "workspace"),
    ("setup_gc_preview", (WS,), {"after": 2 ** 64}, O, None),
    ("manifest_volume_gc_preview", (WS,), {"limit": 0}, V, "limit must be between 1 and 64"),
    ("manifest_volume_release_preview", (WS,), {"limit": 0}, V, "limit must be between 1 and 64"),
    ("setup_reconcile_preview", (WS,), {"limit": 0}, V, "limit must be between 1 and 64"),
    # confirmations
    ("setup_gc_apply", (WS, "t"), {"confirm": False}, V, "setup_gc_apply requires confirm=True"),
    ("setup_gc_apply", (WS, "t"), {"confirm": 1}, T, "confirm"),
    ("setup_gc_apply", (WS, "t"), {}, T, "confirm"),
    ("setup_gc_apply", (WS, 5), {"confirm": True}, T, "candidate_token"),
    ("setup_gc_apply", (WS, "t", True), {}, T, None),
    ("manifest_volume_gc_apply", (WS, "t"), {"confirm": False}, V, "manifest_volume_gc_apply requires confirm=True"),
    ("manifest_volume_release_apply", (WS, "t"), {"confirm": False}, V,
     "manifest_volume_release_apply requires confirm=True"),
    ("setup_stop_retired", (WS, "t"), {"confirm": False}, V, "setup_stop_retired requires confirm=True"),
    ("setup_reconcile_repair_missing", (WS, "t"), {"confirm": False}, V,
     "setup_reconcile_repair_missing requires confirm=True"),
    ("setup_done", (WS,), {"confirm": False}, V, "setup_done requires confirm=True"),
    ("setup_adopt", (WS, LOC), dict(SETUP, policy="nope", confirm=False), V, "setup_adopt requires confirm=True"),
    ("setup_adopt", (WS, LOC), dict(SETUP, policy="nope", confirm=True), V, POLICY),
    # setup submissions
    ("submit_setup_ensure", (WS, LOC), dict(SETUP, policy="Online_refresh"), V, POLICY),
    ("submit_setup_prepare", (WS, LOC), dict(SETUP, policy="nope", output_limit="x"), T, "output_limit"),
    ("submit_setup_prepare", (WS, LOC), dict(SETUP, deadline_ms=300001, output_limit=8388609), V,
     "deadline_ms must be between 1 and 300000"),
    ("submit_setup_prepare", (WS, LOC), dict(SETUP, deadline_ms=0), V, "deadline_ms must be between 1 and 300000"),
    ("submit_setup_prepare", (WS, LOC), dict(SETUP, output_limit=8388609), V,
     "output_limit must be between 1 and 8388608"),
    ("submit_setup_prepare", (WS, LOC), dict(SETUP, output_limit=0), V, "output_limit must be between 1 and 8388608"),
    ("submit_setup_prepare", (WS, LOC), dict(SETUP, output_limit=2 ** 32), O, None),
    ("submit_setup_prepare", ("", LOC), SETUP, V, "workspace is empty or invalid"),
    ("submit_setup_prepare", ("a" * 8193, LOC), SETUP, V, "workspace is empty or invalid"),
    ("submit_setup_prepare", ("/w\x00s", LOC), SETUP, V, "workspace is empty or invalid"),
    ("submit_setup_prepare", ("/w\udcff", LOC), SETUP, V, "workspace must be valid UTF-8"),
    ("submit_setup_prepare", ("/w\ud800", LOC), SETUP, U, None),
    ("submit_setup_prepare", (WS, ""), SETUP, V, "setup config locator is invalid"),
    ("submit_setup_prepare", (WS, "\ud800"), SETUP, U, None),
    ("submit_setup_prepare", (WS, LOC), {"deadline_ms": 1, "output_limit": 1}, T, "policy"),
    ("submit_setup_task", (WS, LOC), dict(SETUP, task_name="-t"), V, "task_name is invalid"),
    ("submit_setup_task", (WS, LOC), dict(SETUP, task_name=""), V, "task_name is invalid"),
    ("submit_setup_task", (WS, LOC), dict(SETUP, task_name="a" * 65), V, "task_name is invalid"),
    ("submit_setup_app_task", (WS, LOC), dict(SETUP, task_name="a.b"), V, "task_name is invalid"),
    # manifest submissions
    ("submit_manifest_ensure", (WS, "", "web"), MANIFEST, V, "manifest must be a safe workspace-relative path"),
    ("submit_manifest_ensure", (WS, "/vorn.toml", "web"), MANIFEST, V,
     "manifest must be a safe workspace-relative path"),
    ("submit_manifest_ensure", (WS, "a/../vorn.toml", "web"), MANIFEST, V,
     "manifest must be a safe workspace-relative path"),
    ("submit_manifest_ensure", (WS, "./vorn.toml", "web"), MANIFEST, V,
     "manifest must be a safe workspace-relative path"),
    ("submit_manifest_ensure", (WS, "a//b", "web"), MANIFEST, V, "manifest must be a safe workspace-relative path"),
    ("submit_manifest_ensure", (WS, "a/", "web"), MANIFEST, V, "manifest must be a safe workspace-relative path"),
    ("submit_manifest_ensure", (WS, "a\\b", "web"), MANIFEST, V, "manifest must be a safe workspace-relative path"),
    ("submit_manifest_ensure", (WS, "a" * 4097, "web"), MANIFEST, V,
     "manifest must be a safe workspace-relative path"),
    ("submit_manifest_ensure", (WS, "vorn.toml", "a.b"), MANIFEST, V, "stack is invalid"),
    ("submit_manifest_ensure", (WS, "vorn.toml", ""), MANIFEST, V, "stack is invalid"),
    ("submit_manifest_ensure", (WS, "vorn.toml", "s" * 129), MANIFEST, V, "stack is invalid"),
    ("submit_manifest_ensure", (WS, "vorn.toml", "web"), dict(MANIFEST, deadline_ms=0), V,
     "deadline_ms must be between 1 and 300000"),
    ("submit_manifest_app_task", (WS, "vorn.toml", "web", "-t"), MANIFEST, V, "task_name is invalid"),
    ("submit_manifest_app_task", (WS, "vorn.toml", "a.b", "-t"), MANIFEST, V, "stack is invalid"),
    ("submit_manifest_converge", (WS, "../vorn.toml"), MANIFEST, V, "manifest must be a safe workspace-relative path"),
    ("submit_manifest_converge", ("", "vorn.toml"), MANIFEST, V, "workspace is empty or invalid"),
    ("submit_manifest_converge", (WS, "vorn.toml"), {"deadline_ms": 1}, T, "output_limit"),
    # planning and CI tools
    ("plan_setup", (WS, LOC), {"policy": "ONLINE_REFRESH"}, V, POLICY),
    ("plan_setup", (WS, LOC), {}, T, "policy"),
    ("plan_setup", (WS, 1), {"policy": "online_refresh"}, T, "config_locator"),
    ("ci", (1,), {}, T, "tool"),
    ("ci", ("list", "x"), {}, T, None),
    ("ci", ("list",), {"tool": "x"}, T, None),
    ("ci", ("list",), {"limit": float("nan")}, RuntimeError, "invalid arguments: "),
    ("ci", ("list",), {"limit": object()}, TypeError, None),
    ("status", (1,), {}, T, None),
]


@pytest.fixture(scope="module")
def counted(tmp_path_factory):
    state = str(tmp_path_factory.mktemp("counted"))
    os.chmod(state, 0o700)
    with fake_endpoint(state, "count") as stop:
        yield state, stop


@pytest.mark.parametrize("method,args,kwargs,error,text", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_refused_before_anything_is_sent(counted, method, args, kwargs, error, text):
    state, _ = counted
    with pytest.raises(error) as e:
        getattr(native.Client(state), method)(*args, **kwargs)
    assert type(e.value) is error
    if text is not None and error is ValueError:
        assert str(e.value) == text
    elif text is not None:
        assert text in str(e.value)


def test_and_no_refused_call_opened_a_connection(counted):
    state, stop = counted
    # Runs after the table (pytest keeps file order): nothing connected.
    assert stop() == 0


def test_accepted_bounds_pass_the_checks(tmp_private):
    # No daemon: a call that passes every check fails only at the exchange.
    c = native.Client(tmp_private)
    calls = [
        lambda: c.job_logs(1, limit=256),
        lambda: c.registry_resources(limit=64),
        lambda: c.registry_resources(),
        lambda: c.submit_setup_prepare(WS, LOC, policy="offline_cache_only", deadline_ms=300000,
                                       output_limit=8388608),
        lambda: c.submit_setup_task(WS, LOC, task_name="Build_1", **SETUP),
        lambda: c.submit_manifest_ensure(WS, "dir/v.toml", "a-1", **MANIFEST),
        lambda: c.submit_manifest_ensure(WS, "a.b/c.d", "_x", **MANIFEST),
        lambda: c.submit_manifest_ensure(pathlib.Path(WS), "vorn.toml", "s" * 128, **MANIFEST),
        lambda: c.submit_manifest_converge(WS, "vorn.toml", **MANIFEST),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "Vorn daemon is unavailable or did not respond in time"


class PathLike:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


def test_client_holds_only_its_state_directory(tmp_private):
    missing = os.path.join(tmp_private, "missing")
    assert native.Client(missing).state_dir == missing
    assert native.Client("").state_dir == ""
    assert native.Client(PathLike(missing)).state_dir == missing
    assert native.Client(pathlib.Path(missing)).state_dir == missing
    assert native.Client(state_dir="/x\udcff").state_dir == "/x\ufffd"
    with pytest.raises(TypeError):
        native.Client(b"/x")
    with pytest.raises(TypeError):
        native.Client(PathLike(b"/x"))
    with pytest.raises(TypeError):
        native.Client()
    c = native.Client(missing)
    with pytest.raises(AttributeError):
        c.state_dir = "/y"
    with pytest.raises(AttributeError):
        c.other = 1
    with pytest.raises(TypeError):
        class Sub(native.Client):
            pass
    assert native.Client(missing) != native.Client(missing)


def test_a_missing_state_directory_stays_missing(tmp_private):
    missing = os.path.join(tmp_private, "missing")
    c = native.Client(missing)
    ws = tmp_private
    calls = [
        c.status, c.doctor, c.jobs_json, lambda: c.job_status(1), lambda: c.cancel_job(1),
        lambda: c.job_logs(1), c.registry_resources, c.setup_ensure_events,
        lambda: c.setup_gc_preview(ws), lambda: c.manifest_volume_gc_preview(ws),
        lambda: c.manifest_volume_release_preview(ws), lambda: c.setup_reconcile_preview(ws),
        lambda: c.setup_gc_apply(ws, "t", confirm=True), lambda: c.setup_stop_retired(ws, "t", confirm=True),
        lambda: c.setup_reconcile_repair_missing(ws, "t", confirm=True),
        lambda: c.manifest_volume_gc_apply(ws, "t", confirm=True),
        lambda: c.manifest_volume_release_apply(ws, "t", confirm=True),
        lambda: c.setup_done(ws, confirm=True),
        lambda: c.submit_setup_prepare(ws, LOC, **SETUP), lambda: c.submit_setup_ensure(ws, LOC, **SETUP),
        lambda: c.submit_setup_task(ws, LOC, task_name="t", **SETUP),
        lambda: c.submit_setup_app_task(ws, LOC, task_name="t", **SETUP),
        lambda: c.setup_adopt(ws, LOC, confirm=True, **SETUP),
        lambda: c.submit_manifest_ensure(ws, "vorn.toml", "web", **MANIFEST),
        lambda: c.submit_manifest_converge(ws, "vorn.toml", **MANIFEST),
        lambda: c.submit_manifest_app_task(ws, "vorn.toml", "web", "t", **MANIFEST),
        lambda: c.ci("list"),
    ]
    for call in calls:
        try:
            call()
        except RuntimeError:
            pass
    assert not os.path.exists(missing)
    assert c.doctor().daemon == "unavailable"
