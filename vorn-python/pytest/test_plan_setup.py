"""In-process setup planning: the policy words, the cache, the state
directory it writes."""

import hashlib
import http.server
import os
import ssl
import stat
import subprocess
import threading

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


class TlsServer:
    """A loopback HTTPS server with a certificate for "localhost" from a
    test authority that the openssl tool makes; it serves `body` for every
    path and keeps the paths it was asked for."""

    def __init__(self, root, body):
        certs = os.path.join(root, "certs")
        os.mkdir(certs)
        script = (
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vorn-test-ca"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2"
            " -subj /CN=other-ca"
            " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost"
            " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
            " -days 2 -extfile ext.cnf")
        made = subprocess.run(["sh", "-c", script], cwd=certs, capture_output=True, text=True)
        assert made.returncode == 0, made.stderr
        self.ca = os.path.join(certs, "ca.pem")
        self.other_ca = os.path.join(certs, "other.pem")
        self.paths = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def test_an_https_locator_is_fetched_over_verified_tls_and_cached(tmp_private, monkeypatch):
    ws = os.path.join(tmp_private, "ws")
    os.mkdir(ws)
    server = TlsServer(tmp_private, DOC.encode())
    try:
        locator = "https://localhost:%d/setup.toml" % server.port
        c = native.Client(os.path.join(tmp_private, "state"))
        # A server whose authority the system store does not hold is refused.
        monkeypatch.setenv("SSL_CERT_FILE", server.other_ca)
        with pytest.raises(RuntimeError) as e:
            c.plan_setup(ws, locator, policy="online_refresh")
        assert str(e.value).startswith("setup acquisition: ")
        with pytest.raises(RuntimeError):
            c.plan_setup(ws, locator, policy="offline_cache_only")

        monkeypatch.setenv("SSL_CERT_FILE", server.ca)
        plan = c.plan_setup(ws, locator, policy="online_refresh")
        assert plan.source_kind == "https"
        assert plan.content_sha256 == hashlib.sha256(DOC.encode()).hexdigest()
        assert plan.app_source_kind == "pinned_image" and plan.dockerfile_path is None
        assert plan.task_names == ("t",)
        assert plan.applied is False
        assert "/setup.toml" in server.paths
    finally:
        server.close()
    # With the server gone, the verified record in the cache still plans.
    cached = native.Client(os.path.join(tmp_private, "state")).plan_setup(ws, locator, policy="offline_cache_only")
    assert cached.source_kind == "https" and cached.content_sha256 == plan.content_sha256
    assert sorted(os.listdir(ws)) == []
