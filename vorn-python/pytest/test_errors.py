"""Failures become RuntimeError with fixed texts that name only the kind,
and other Python threads keep running while a call waits on the daemon."""

import os
import socket
import threading
import time

import pytest

import vorn._native as native
from conftest import fake_endpoint

UNAVAILABLE = "Vorn daemon is unavailable or did not respond in time"
REJECTED = "Vorn daemon rejected the request"


def mapped_calls(c, ws):
    return [
        c.jobs_json, lambda: c.job_status(1), lambda: c.cancel_job(1), lambda: c.job_logs(1),
        c.registry_resources, c.setup_ensure_events, lambda: c.setup_gc_preview(ws),
        lambda: c.setup_reconcile_preview(ws), lambda: c.manifest_volume_gc_preview(ws),
        lambda: c.manifest_volume_release_preview(ws), lambda: c.setup_done(ws, confirm=True),
        lambda: c.submit_setup_prepare(ws, "setup.toml", policy="online_refresh", deadline_ms=1,
                                       output_limit=1),
        lambda: c.submit_manifest_converge(ws, "vorn.toml", deadline_ms=1, output_limit=1),
    ]


def test_no_daemon(tmp_private):
    c = native.Client(tmp_private)
    for call in mapped_calls(c, tmp_private):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == UNAVAILABLE
        assert e.value.args == (UNAVAILABLE,)
    # status shows the error's own display text; doctor reports instead.
    with pytest.raises(RuntimeError) as e:
        c.status()
    assert str(e.value).startswith("Io")
    report = c.doctor()
    assert (report.daemon, report.registry, report.engine) == ("unavailable",) * 3
    assert report.client_version is None and report.server_version is None


def test_a_refusing_peer(tmp_private):
    with fake_endpoint(tmp_private, "3"):
        c = native.Client(tmp_private)
        for call in mapped_calls(c, tmp_private):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == REJECTED
        with pytest.raises(RuntimeError) as e:
            c.status()
        assert "daemon error" in str(e.value)
        with pytest.raises(RuntimeError) as e:
            c.doctor()
        assert str(e.value) == REJECTED


def test_a_reply_of_another_kind(tmp_private):
    with fake_endpoint(tmp_private, "20"):
        with pytest.raises(RuntimeError) as e:
            native.Client(tmp_private).job_status(1)
        assert str(e.value) == REJECTED


def test_a_silent_peer_while_another_thread_runs(tmp_private):
    # The call waits about three seconds on a peer that never answers. Had it
    # held the interpreter's lock, this thread could not run at all in that
    # time; that it runs somewhere well inside the wait is the whole claim,
    # so no rate is compared (the machine's load would move it).
    with fake_endpoint(tmp_private, "silent"):
        outcome = {}

        def call():
            outcome["start"] = time.monotonic()
            try:
                native.Client(tmp_private).job_status(1)
            except RuntimeError as e:
                outcome["error"] = str(e)
            outcome["end"] = time.monotonic()

        t = threading.Thread(target=call)
        t.start()
        seen = []  # this thread's clock, once per tenth of a second at most
        while t.is_alive():
            now = time.monotonic()
            if not seen or now - seen[-1] >= 0.1:
                seen.append(now)
        t.join()
        assert outcome["error"] == UNAVAILABLE
        start, end = outcome["start"], outcome["end"]
        assert end - start >= 2.9
        inside = [s for s in seen if start + 0.5 < s < end - 0.5]
        assert inside, (start, end, seen)
        assert native.Client(tmp_private).doctor().daemon == "unavailable"


def endpoint_path(state):
    """The daemon socket path of `state`, as the fake endpoint reports it."""
    with fake_endpoint(state, "count", with_path=True) as (_, path):
        pass
    if os.path.exists(path):
        os.unlink(path)  # the fake endpoint leaves its socket file behind
    return path


def test_a_peer_of_another_user(tmp_private):
    if os.geteuid() != 0:
        pytest.skip("needs root to listen as another user (none can be made here)")
    path = endpoint_path(tmp_private)
    os.chmod(tmp_private, 0o777)  # after the fake endpoint, which makes it private
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_r)
        try:
            os.setgid(65534)
            os.setuid(65534)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen(4)
            os.write(ready_w, b"r")
            conn, _ = s.accept()
            conn.recv(64)
        except BaseException as e:
            os.write(ready_w, b"f" + repr(e).encode()[:200])
        finally:
            os._exit(0)
    os.close(ready_w)
    try:
        ready = os.read(ready_r, 256)
        assert ready == b"r", ready
        with pytest.raises(RuntimeError) as e:
            native.Client(tmp_private).job_status(1)
        assert str(e.value) == "Vorn daemon authentication failed"
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(ready_r)
        if os.path.exists(path):
            os.unlink(path)


def test_ci_errors_show_their_code_and_message(daemon):
    c = native.Client(daemon.state)
    with pytest.raises(RuntimeError) as e:
        c.ci("runners", action="set_limit", limit=0)
    # The CI tools report the daemon's CI error as the dispatcher words it.
    assert str(e.value) == "refused: limit must be between 1 and 256"
