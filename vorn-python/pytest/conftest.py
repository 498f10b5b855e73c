"""Fixtures of the vorn._native suite: the module from the build tree, a
daemon of the test-only stand-in build on a temporary state directory, and
the scripted fake endpoint for what a real daemon never does."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import vorn._native as native

# In the sanitizer build the interpreter starts with the sanitizer runtime
# preloaded, which only an interpreter that loads the module needs. The other
# programs the tests start (git, curl, docker, node) are not instrumented and
# can hang under it, so it stays out of their environment and is handed back
# to Python children alone.
PRELOAD = os.environ.pop("LD_PRELOAD", None)


def python_env(env=None):
    """`env` (default: this environment) for a Python child that loads the
    module."""
    env = dict(os.environ if env is None else env)
    if PRELOAD:
        env["LD_PRELOAD"] = PRELOAD
    return env


STANDIN = os.environ["VORN_STANDIN_BIN"]
FAKE_ENDPOINT = os.environ["VORN_NATIVE_FAKE_ENDPOINT"]
SOURCE_DIR = os.environ.get("VORN_SOURCE_DIR", "")


def private_dir(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o700)
    return path


class Daemon:
    """`vorn daemon serve` on its own state directory, stopped with the
    shutdown operation (`daemon stop`), killed only if that fails."""

    def __init__(self, env=None, config=None):
        """`env`: the daemon's environment (default: this one); `config`:
        the text of its config.toml, written before it starts."""
        self.root = private_dir("vorn-native-")
        self.state = os.path.join(self.root, "state")
        os.mkdir(self.state, 0o700)
        if config is not None:
            with open(os.path.join(self.state, "config.toml"), "w") as f:
                f.write(config)
        self.log = open(os.path.join(self.root, "daemon.log"), "wb")
        self.proc = subprocess.Popen(
            [STANDIN, "daemon", "serve", "--state-dir", self.state],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 60
        while True:
            try:
                native.Client(self.state).status()
                return
            except RuntimeError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    output = self.output()
                    self.stop()
                    raise RuntimeError("the stand-in daemon did not start: " + output)
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            subprocess.run([STANDIN, "daemon", "stop", "--state-dir", self.state],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def output(self):
        return open(self.log.name, "rb").read().decode(errors="replace")


@pytest.fixture(scope="session")
def daemon():
    d = Daemon()
    yield d
    d.stop()


@pytest.fixture
def tmp_private():
    path = private_dir("vorn-native-t-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def fake_endpoint(state, mode, with_path=False):
    """The scripted peer at `state`'s endpoint; yields a callable that
    stops it and gives the number of connections it accepted (and, with
    `with_path`, the socket path too)."""
    proc = subprocess.Popen([FAKE_ENDPOINT, state, mode], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("ready"), line
    result = {}

    def stop():
        if "count" not in result:
            proc.stdin.close()
            result["count"] = int(proc.stdout.readline())
            proc.wait(timeout=30)
        return result["count"]

    try:
        yield (stop, line.split(" ", 1)[1].strip()) if with_path else stop
    finally:
        stop()


def run_python(code, *args, **kwargs):
    """The same interpreter in a fresh process, with this environment."""
    kwargs["env"] = python_env(kwargs.get("env"))
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=120, **kwargs)


def git_workspace(root, workflow="name: ci\non: [push, pull_request]\njobs:\n  build:\n    runs-on: ubuntu-latest\n"
                  "    steps:\n      - run: echo hello\n", name="ws"):
    """A git repository `name` under `root` whose one commit holds
    .github/workflows/ci.yml with `workflow`."""
    ws = os.path.join(root, name)
    os.makedirs(os.path.join(ws, ".github", "workflows"))
    with open(os.path.join(ws, ".github", "workflows", "ci.yml"), "w") as f:
        f.write(workflow)
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
    for cmd in (["git", "init", "-q", "-b", "main"], ["git", "add", "-A"], ["git", "commit", "-q", "-m", "init"]):
        subprocess.run(cmd, cwd=ws, check=True, env=env)
    return ws
