"""CI runs carried to their end from Python: Client.ci("run") submits a
committed workflow of a git repository, Client.ci("wait") follows it until
the daemon concludes it, and what the daemon then reports is the workflow's
own outcome.

This suite runs with the module's test-only twin, linked with the stand-in
engine pins (the module users import carries the release pins and refuses
every submission). Its daemon is the stand-in build with the fake docker
first on its PATH, so each run's engine starts as a shadow container on the
real Docker engine, from the stand-in engine image in the loopback registry,
and the fake act inside it runs each `run:` step in a real bash. Everything
made in Docker is removed afterwards, and what the daemon made must be gone
by the time it has stopped."""

import fcntl
import os
import shutil
import subprocess

import pytest

import vorn._native as native
from conftest import Daemon, git_workspace, private_dir

TOOLS = os.environ["VORN_CI_STANDIN_TOOLS"]
IMAGE_DIR = os.environ["VORN_CI_STANDIN_DIR"]
REGISTRY = os.environ["VORN_CI_STANDIN_REGISTRY"]
FAKE_DOCKER = os.path.join(TOOLS, "fake-docker")
IN_CI = os.environ.get("CI") == "true"

# What this process makes in Docker carries this label; the fake docker puts
# it on the engines' shadows.
TEST_LABEL = f"com.brannoc.vorn.test=vorn-py-ci-t{os.getpid()}"
REGISTRY_LABEL = "com.brannoc.vorn.registry"

# A small memory-backed engine whatever the host, and no spare, which would
# start an engine of its own beside the runs.
ENGINE_CONFIG = '[engine]\nmemory_gib = 2\nstorage = "memory"\nstorage_gib = 1\nspares = 0\n'


def docker(*args, program="docker"):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=120)


def unavailable(why):
    """Outside CI a missing engine or registry skips; in CI it fails."""
    if IN_CI:
        pytest.fail(why)
    pytest.skip(why + " (start them with scripts/test-docker.sh up)")


def pull_standin_image():
    """The stand-in engine image, put into the loopback registry blob by blob
    and pulled by digest, as a pinned engine image reaches a real host."""
    if docker("info").returncode != 0:
        unavailable("no Docker engine answers")
    push = subprocess.run(["bash", os.path.join(TOOLS, "push-image.sh"), IMAGE_DIR, REGISTRY],
                          capture_output=True, text=True, timeout=120)
    if push.returncode != 0:
        unavailable(f"the loopback registry {REGISTRY} did not take the stand-in engine image: "
                    + push.stdout + push.stderr)
    reference = push.stdout.strip()
    if docker("pull", "-q", reference).returncode != 0:
        unavailable(f"docker could not pull {reference}")


class MachineCacheUse:
    """The machine-wide CI cache volume that the first engine on a host
    makes, labelled with its daemon's registry id, is mounted by every
    engine on the host, other tests' engines too. As the engine tests do,
    this holds a shared lock on one file of the host while its engines may
    run and notes there the registry ids they run under; whoever finishes
    last, alone on the lock, removes the volume when it carries a noted id."""

    LOCK_FILE = "/tmp/vorn-test-ci-cache-v1.lock"
    VOLUME = "vorn-ci-cache-v1"

    def __init__(self):
        self.fd = os.open(self.LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        fcntl.flock(self.fd, fcntl.LOCK_SH)

    def owner(self, registry_id):
        os.write(self.fd, (registry_id + "\n").encode())

    def release(self):
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            pass  # another test still runs engines: the last one cleans up
        else:
            self.remove_noted()
        os.close(self.fd)

    def remove_noted(self):
        noted = set(os.pread(self.fd, 1 << 20, 0).decode().split())
        if not noted:
            return
        owner = docker("volume", "inspect", "--format", '{{index .Labels "' + REGISTRY_LABEL + '"}}', self.VOLUME)
        if owner.returncode != 0:
            os.ftruncate(self.fd, 0)  # no volume: nothing is owed
            return
        # In use by an engine of someone who takes no lock: it stays, and so
        # do the notes, for the next test to finish.
        if owner.stdout.strip() in noted and docker("volume", "rm", self.VOLUME).returncode != 0:
            return
        os.ftruncate(self.fd, 0)


class EngineDaemon(Daemon):
    """The stand-in daemon with the fake docker first on its PATH."""

    def __init__(self):
        self.bin = private_dir("vorn-native-bin-")
        os.symlink(FAKE_DOCKER, os.path.join(self.bin, "docker"))
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], VORN_FAKE_DOCKER_LABEL=TEST_LABEL)
        try:
            super().__init__(env=env, config=ENGINE_CONFIG)
        except BaseException:
            shutil.rmtree(self.bin, ignore_errors=True)
            raise
        self.registry_id = native.Client(self.state).status().registry_id

    def engines(self):
        """The containers the daemon made (engines and their shadows)."""
        return docker("ps", "-a", "--format", "{{.Names}}", "--filter",
                      f"label={REGISTRY_LABEL}={self.registry_id}").stdout.split()


def labelled():
    """This process's containers and volumes."""
    return (docker("ps", "-aq", "--filter", "label=" + TEST_LABEL).stdout.split(),
            docker("volume", "ls", "-q", "--filter", "label=" + TEST_LABEL).stdout.split())


def remove_labelled():
    """Removes this process's containers and volumes; gives what is left."""
    containers, volumes = labelled()
    if containers:
        docker("rm", "-f", "-v", *containers)
    if volumes:
        docker("volume", "rm", "-f", *volumes)
    return sum(labelled(), [])


@pytest.fixture(scope="module")
def engine_daemon():
    pull_standin_image()
    cache = MachineCacheUse()
    d = None
    try:
        d = EngineDaemon()
        cache.owner(d.registry_id)
        yield d
    finally:
        left, log = [], ""
        if d is not None:
            log = d.output()
            d.stop()
            left = d.engines()
            for name in left:
                # Through the fake docker, which removes an engine's shadow too.
                docker("rm", "-f", "-v", name, program=FAKE_DOCKER)
            shutil.rmtree(d.bin, ignore_errors=True)
        stray = remove_labelled()
        cache.release()
        assert left == [], "the daemon left engines behind: " + " ".join(left) + "\n" + log
        assert stray == [], "test objects left behind: " + " ".join(stray)


PASSING = "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo built-it\n"
FAILING = ("on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
           "      - name: Fail\n        run: echo failing-line && exit 1\n")


def wait_done(client, run, daemon):
    """ci("wait") until the daemon says the run is finished."""
    for _ in range(10):
        waited = client.ci("wait", run=run, deadline_ms=60000)
        if waited["finished"]:
            return waited
    pytest.fail(f"run {run} did not finish: {waited}\n{daemon.output()}")


@pytest.mark.parametrize("workflow, conclusion, exit_code, line", [
    (PASSING, "success", 0, "built-it"),
    (FAILING, "failure", 1, "failing-line"),
], ids=["success", "failure"])
def test_a_submitted_workflow_is_waited_for_to_its_conclusion(engine_daemon, tmp_private, workflow, conclusion,
                                                              exit_code, line):
    ws = git_workspace(tmp_private, workflow)
    client = native.Client(engine_daemon.state)
    submitted = client.ci("run", workspace=ws)
    assert "run" in submitted, submitted
    run = submitted["run"]
    assert submitted["record"]["id"] == run
    assert submitted["record"]["workspace"] == ws

    waited = wait_done(client, run, engine_daemon)
    assert (waited["state"], waited["conclusion"], waited["exit_code"]) == ("done", conclusion, exit_code), \
        f"{waited}\n{engine_daemon.output()}"
    assert waited["id"] == run
    assert waited["jobs"] == {"completed": 1, "failed": 1 if exit_code else 0, "total": 1}

    # The run tree holds the workflow's one job, concluded as the run is.
    tree = client.ci("status", run=run, tree=True)["tree"]
    jobs = [job for group in tree["groups"] for job in group["jobs"]]
    assert [(job["job_id"], job["conclusion"]) for job in jobs] == [("build", conclusion)], tree

    # The step's own output reached the run's log.
    logs = client.ci("logs", run=run)
    assert any(line in str(record) for record in logs["records"]), logs

    report = client.ci("report", run=run)
    assert (report["conclusion"], report["exit_code"]) == (conclusion, exit_code)
    if exit_code:
        assert report["first_failure"]["job"] == "build", report
        assert report["first_failure"]["exit_code"] == exit_code, report
    else:
        assert report["first_failure"] is None, report
