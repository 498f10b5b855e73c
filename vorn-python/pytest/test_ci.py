"""The CI tools from Python: keyword arguments in, the parsed reply out."""

import fcntl
import os
import subprocess

import pytest

import vorn._native as native
from conftest import Daemon


def git_workspace(root):
    ws = os.path.join(root, "ws")
    os.makedirs(os.path.join(ws, ".github", "workflows"))
    with open(os.path.join(ws, ".github", "workflows", "ci.yml"), "w") as f:
        f.write("name: ci\non: [push, pull_request]\njobs:\n  build:\n    runs-on: ubuntu-latest\n"
                "    steps:\n      - run: echo hello\n")
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
    for cmd in (["git", "init", "-q", "-b", "main"], ["git", "add", "-A"], ["git", "commit", "-q", "-m", "init"]):
        subprocess.run(cmd, cwd=ws, check=True, env=env)
    return ws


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


# ---- a run carried to its end on the stand-in engine --------------------------------------

STANDIN_TOOLS = os.environ.get("VORN_CI_STANDIN_TOOLS", "")
STANDIN_DIR = os.environ.get("VORN_CI_STANDIN_DIR", "")
STANDIN_REGISTRY = os.environ.get("VORN_CI_STANDIN_REGISTRY", "")
REGISTRY_LABEL = "com.brannoc.vorn.registry"
CACHE_VOLUME = "vorn-ci-cache-v1"
CACHE_LOCK = "/tmp/vorn-test-ci-cache-v1.lock"
# A small memory-backed engine and no spare, so the run makes its own engine.
SMALL_ENGINE = '[engine]\nmemory_gib = 2\nstorage = "memory"\nstorage_gib = 1\nspares = 0\n'


def sh(cmd, env=None):
    return subprocess.run(["sh", "-c", cmd], capture_output=True, text=True, env=env)


def require(ok, why):
    """Fails in CI; elsewhere skips, since the Docker engine and the loopback
    registry are the test set-up's to start."""
    if ok:
        return
    if os.environ.get("CI") == "true":
        pytest.fail(why)
    pytest.skip(why + " (start them with scripts/test-docker.sh up)")


class CacheUse:
    """The machine-wide CI cache volume that the first engine on a host
    makes, shared by every test's engines: each test that may make it holds
    a shared lock on one file and notes its daemon's registry id there; the
    last to finish, alone on the lock, removes the volume if one of the
    noted ids made it. The engine tests of the daemon keep the same file."""

    def __init__(self):
        self.fd = os.open(CACHE_LOCK, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        fcntl.flock(self.fd, fcntl.LOCK_SH)

    def owner(self, registry_id):
        os.write(self.fd, (registry_id + "\n").encode())

    def release(self):
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(self.fd)
            return
        noted = set(open(CACHE_LOCK).read().split())
        made = sh("docker volume inspect --format '{{index .Labels \"%s\"}}' %s" % (REGISTRY_LABEL, CACHE_VOLUME))
        ours = made.returncode == 0 and made.stdout.strip() in noted
        # A volume still in use stays, and so do the notes, for the next
        # test to finish; a volume of a daemon that takes no lock stays.
        if not ours or sh("docker volume rm " + CACHE_VOLUME).returncode == 0:
            os.ftruncate(self.fd, 0)
        os.close(self.fd)


@pytest.fixture
def engine_daemon(tmp_private):
    """A stand-in daemon whose `docker` is the fake one: engines start as
    shadow containers on the real Docker engine, from the stand-in engine
    image that the loopback registry serves, and run the fake act."""
    require(sh("docker info").returncode == 0, "no Docker engine answers")
    pushed = sh("bash %s/push-image.sh %s %s" % (STANDIN_TOOLS, STANDIN_DIR, STANDIN_REGISTRY))
    require(pushed.returncode == 0, "the loopback registry %s did not take the stand-in engine image: %s"
            % (STANDIN_REGISTRY, pushed.stderr))
    reference = pushed.stdout.strip()
    require(sh("docker pull -q " + reference).returncode == 0, "docker could not pull " + reference)

    bin_dir = os.path.join(tmp_private, "bin")
    os.mkdir(bin_dir)
    fake_docker = os.path.join(bin_dir, "docker")
    os.symlink(os.path.join(STANDIN_TOOLS, "fake-docker"), fake_docker)
    label = "com.brannoc.vorn.test=vorn-native-t%d" % os.getpid()
    env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], VORN_FAKE_DOCKER_LABEL=label)
    cache = CacheUse()
    d = Daemon(env=env, config=SMALL_ENGINE)
    registry_id = native.Client(d.state).status().registry_id
    cache.owner(registry_id)
    d.label, d.registry_id = label, registry_id
    try:
        yield d
    finally:
        output = d.output()
        d.stop()
        engines = sh("docker ps -aq --filter label=%s=%s" % (REGISTRY_LABEL, registry_id)).stdout.split()
        # Through the fake docker, which removes an engine's shadow with it.
        if engines:
            sh("%s rm -f -v %s" % (fake_docker, " ".join(engines)), env=env)
        sh("docker ps -aq --filter label=%s | xargs -r docker rm -f -v" % label)
        sh("docker volume ls -q --filter label=%s | xargs -r docker volume rm -f" % label)
        left = sh("docker ps -aq --filter label=%s; docker volume ls -q --filter label=%s" % (label, label))
        cache.release()
        assert engines == [], "engines left behind by the daemon:\n" + output
        assert left.stdout.strip() == "", "test objects left behind"


def test_a_run_is_submitted_waited_for_and_reported(engine_daemon, tmp_private):
    ws = git_workspace(tmp_private)
    with open(os.path.join(ws, ".vorn-standin-act"), "w") as f:
        f.write("exit=0\n")
    subprocess.run(["git", "add", "-A"], cwd=ws, check=True)
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "act"],
                   cwd=ws, check=True)
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ws, capture_output=True, text=True).stdout.strip()
    c = native.Client(engine_daemon.state)

    submitted = c.ci("run", workspace=ws)
    run = submitted["run"]
    assert submitted["coalesced"] is False
    assert submitted["record"]["id"] == run and submitted["record"]["sha"] == head

    waited = None
    for _ in range(10):
        waited = c.ci("wait", run=run, deadline_ms=60000)
        if waited["finished"]:
            break
    assert waited["finished"] is True, engine_daemon.output()
    assert (waited["state"], waited["conclusion"], waited["exit_code"]) == ("done", "success", 0), waited

    shown = c.ci("status", run=run, tree=True)
    assert shown["state"] == "done" and shown["conclusion"] == "success"
    jobs = [job for group in shown["tree"]["groups"] for job in group["jobs"]]
    assert [job["job_id"] for job in jobs] == ["build"]
    assert jobs[0]["conclusion"] == "success"
    logs = c.ci("logs", run=run)
    assert logs["done"] is True
    assert any("hello" in r["text"] for r in logs["records"]), logs
    assert [r["id"] for r in c.ci("list")["runs"]] == [run]
