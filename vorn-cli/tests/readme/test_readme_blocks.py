"""The README's command blocks, run as written and in order, as a newcomer
would after the README's set-up command: in a stand-in of a fresh clone
(the checkout's files, this build as its build/ folder, a copy of
examples/), with a fresh HOME and no state directory variables, against the
Docker engine and loopback registry the test command started. Every section
is run except those named in NOT_RUN, so a block added later is run too.
A block that is a JSON document is an agent's MCP configuration: each
server it names is started as named (`vorn` being this build's) and asked
for its tools. Every Docker object the blocks made is removed at the end.
"""

import fcntl
import glob
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time

import pytest

SOURCE = os.environ["VORN_SOURCE_DIR"]
BUILD = os.environ["VORN_BUILD_DIR"]
IN_CI = os.environ.get("CI") == "true"
README = os.path.join(SOURCE, "README.md")

# Sections whose blocks are not run, with the blocks they may hold.
NOT_RUN = {
    # The set-up and the test command, which runs this test.
    "Set-up on a fresh Debian machine": {"bash scripts/demo.sh", "bash scripts/test.sh"},
    # A folder tree.
    "Layout": None,
}

SECTION_TIMEOUT = 600
MCP_TIMEOUT = 60

# The machine-wide CI tool cache volume and the lock the engine tests share
# over it: whoever is last on the lock removes it when it was made by a
# registry noted there.
CACHE_LOCK = "/tmp/vorn-test-ci-cache-v1.lock"
CACHE_VOLUME = "vorn-ci-cache-v1"
REGISTRY_LABEL = "com.brannoc.vorn.registry"
DEMO_BASE = "vorn-demo-base:1"


def sections():
    """(heading, [block text]) for each "## " section of the README, in order;
    a block is a run of lines indented by four spaces after a blank line."""
    out = []
    heading, blocks, block, previous_blank = None, [], None, True
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for line in lines + [""]:
        if block is not None:
            if line.startswith("    ") or line == "":
                block.append(line[4:])
                continue
            blocks.append("\n".join(block).strip("\n"))
            block = None
        if line.startswith("## "):
            if heading is not None:
                out.append((heading, blocks))
            heading, blocks = line[3:].strip(), []
        elif line.startswith("    ") and previous_blank and heading is not None:
            block = [line[4:]]
        previous_blank = line.strip() == ""
    if block is not None:
        blocks.append("\n".join(block).strip("\n"))
    if heading is not None:
        out.append((heading, blocks))
    return [(h, [b for b in bs if b]) for h, bs in out]


SECTIONS = sections()
RUN = [(h, bs) for h, bs in SECTIONS if h not in NOT_RUN and bs]


def docker(*args, check=False):
    r = subprocess.run(["docker", *args], capture_output=True, text=True, timeout=120)
    if check and r.returncode != 0:
        raise AssertionError(f"docker {' '.join(args)}: {r.stderr}")
    return r


def lines_of(r):
    return [x for x in r.stdout.split() if x]


def registry_id(state_dir):
    path = os.path.join(state_dir, "registry.sqlite3")
    if not os.path.exists(path):
        return None
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as c:
        row = c.execute("SELECT value FROM meta WHERE key='registry_id'").fetchone()
    return row[0] if row else None


class Session:
    """The stand-in clone, its environment, and what it must clean up."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vorn-readme-")
        self.clone = os.path.join(self.root, "clone")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.clone)
        os.makedirs(self.home)
        for name in os.listdir(SOURCE):
            if name in ("build", "examples", ".git") or name.startswith("build-"):
                continue
            os.symlink(os.path.join(SOURCE, name), os.path.join(self.clone, name))
        os.symlink(BUILD, os.path.join(self.clone, "build"))
        shutil.copytree(os.path.join(SOURCE, "examples"), os.path.join(self.clone, "examples"), symlinks=True)
        self.label = f"com.brannoc.vorn.test=vorn-readme-{os.getpid()}"
        env = {k: v for k, v in os.environ.items()
               if k not in ("VORN_STATE_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME")}
        # The blocks' temporary folders are made below the session's own.
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        env.update(HOME=self.home, VORN_TEST_DOCKER_STATE=os.path.join(self.root, "test-docker"),
                   VORN_FAKE_DOCKER_LABEL=self.label, TMPDIR=self.tmp)
        self.env = env
        self.groups = []
        self.base_existed = docker("image", "inspect", DEMO_BASE).returncode == 0
        self.base_children = self.children_of_base()
        self.cache_lock = os.open(CACHE_LOCK, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        fcntl.flock(self.cache_lock, fcntl.LOCK_SH)

    def state_dirs(self):
        # The hand-run CI block's state directory is in a temporary folder it
        # removes at its end; one left by a failed block is found there.
        return [os.path.join(self.home, ".local", "state", "vorn"), os.path.join(self.clone, "S"),
                *glob.glob(os.path.join(self.tmp, "*", "S"))]

    def children_of_base(self):
        base = docker("image", "inspect", "--format", "{{.Id}}", DEMO_BASE)
        if base.returncode != 0:
            return set()
        ids = lines_of(docker("image", "ls", "-aq", "--no-trunc"))
        if not ids:
            return set()
        parents = docker("image", "inspect", "--format", "{{.Id}} {{.Parent}}", *ids)
        return {line.split()[0] for line in parents.stdout.splitlines()
                if len(line.split()) == 2 and line.split()[1] == base.stdout.strip()}

    def run_shell(self, name, script):
        log = os.path.join(self.root, re.sub(r"[^A-Za-z0-9]+", "-", name) + ".log")
        with open(log, "w") as out:
            proc = subprocess.Popen(["bash", "-euo", "pipefail", "-x", "-c", script], cwd=self.clone, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            self.groups.append(proc.pid)
            try:
                status = proc.wait(timeout=SECTION_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                status = "timed out"
        with open(log, errors="replace") as f:
            text = f.read()
        return status, text

    def run_mcp_config(self, block, section_text):
        config = json.loads(block)
        env = dict(self.env, PATH=os.path.join(BUILD, "bin") + os.pathsep + self.env.get("PATH", ""))
        for name, server in config["mcpServers"].items():
            assert shutil.which(server["command"], path=env["PATH"]), f"{name}: {server['command']} is not on PATH"
            requests = [
                {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                 "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                            "clientInfo": {"name": "readme", "version": "1"}}},
                {"jsonrpc": "2.0", "method": "notifications/initialized"},
                {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
                {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "vorn_status", "arguments": {}}},
            ]
            r = subprocess.run([server["command"], *server.get("args", [])], cwd=self.clone, env=env,
                               input="".join(json.dumps(m) + "\n" for m in requests), capture_output=True,
                               text=True, timeout=MCP_TIMEOUT)
            assert r.returncode == 0, f"{name}: exit {r.returncode}: {r.stderr}"
            answers = {a["id"]: a for a in map(json.loads, r.stdout.splitlines())}
            assert set(answers) == {1, 2, 3}, r.stdout
            assert all("result" in a for a in answers.values()), r.stdout
            tools = answers[2]["result"]["tools"]
            said = re.search(r"offers (\d+)\s+tools", section_text)
            if said:
                assert len(tools) == int(said.group(1)), f"the README says {said.group(1)} tools, the server lists {len(tools)}"

    def close(self):
        problems = []
        ids = {registry_id(d) for d in self.state_dirs()} - {None}
        for d in self.state_dirs():
            if os.path.isdir(d):
                for program in (os.path.join(BUILD, "bin", "vorn"), os.path.join(BUILD, "test-bin", "vorn-standin")):
                    subprocess.run([program, "daemon", "stop", "--state-dir", d], env=self.env,
                                   capture_output=True, timeout=60)
        for pgid in self.groups:
            try:
                os.killpg(pgid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            for _ in range(50):
                try:
                    os.killpg(pgid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                try:
                    os.killpg(pgid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

        def ours():
            found = set(lines_of(docker("ps", "-aq", "--filter", f"label={self.label}")))
            for rid in ids:
                found |= set(lines_of(docker("ps", "-aq", "--filter", f"label={REGISTRY_LABEL}={rid}")))
            managed = lines_of(docker("ps", "-aq", "--filter", "label=com.brannoc.vorn.setup-managed=v1"))
            if managed:
                mounts = docker("inspect", "--format", "{{.Id}} {{range .Mounts}}{{.Source}} {{end}}", *managed)
                for line in mounts.stdout.splitlines():
                    if self.root in line or os.path.realpath(self.root) in line:
                        found.add(line.split()[0])
            return found

        # The setup's application container stays up after the blocks, as
        # it does for a user; the stack example and the CI run remove their
        # own. Whatever is there goes now, and then nothing may be left.
        containers = ours()
        if containers:
            docker("rm", "-f", "-v", *containers)

        def volumes():
            found = set()
            for rid in ids:
                found |= set(lines_of(docker("volume", "ls", "-q", "--filter", f"label={REGISTRY_LABEL}={rid}")))
            found.discard(CACHE_VOLUME)
            return found

        if volumes():
            docker("volume", "rm", "-f", *volumes())
        if ours():
            problems.append(f"containers that could not be removed: {sorted(ours())}")
        if volumes():
            problems.append(f"volumes that could not be removed: {sorted(volumes())}")
        left = [n for n in ("B", "S", "R") if os.path.lexists(os.path.join(self.clone, n))]
        if left:
            problems.append(f"the blocks left {left} in the checkout")
        if not self.base_existed and docker("image", "inspect", DEMO_BASE).returncode == 0:
            problems.append(f"the blocks left {DEMO_BASE}")
        made = self.children_of_base() - self.base_children
        if made:
            docker("image", "rm", "-f", *made)
        if not self.base_existed:
            docker("image", "rm", "-f", DEMO_BASE)
        self.release_cache(ids)
        shutil.rmtree(self.root, ignore_errors=True)
        return problems

    def release_cache(self, ids):
        if ids:
            os.write(self.cache_lock, "".join(i + "\n" for i in ids).encode())
        try:
            fcntl.flock(self.cache_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.cache_lock)  # another test still runs engines: the last one cleans up
            return
        noted = set(os.pread(self.cache_lock, 1 << 20, 0).decode().split())
        owner = docker("volume", "inspect", "--format", '{{index .Labels "' + REGISTRY_LABEL + '"}}', CACHE_VOLUME)
        if owner.returncode != 0 or (owner.stdout.strip() in noted and docker("volume", "rm", CACHE_VOLUME).returncode == 0):
            os.ftruncate(self.cache_lock, 0)
        os.close(self.cache_lock)


@pytest.fixture(scope="module")
def session():
    if docker("info").returncode != 0:
        if IN_CI:
            pytest.fail("no Docker engine answers in CI")
        pytest.skip("no Docker engine answers (start one with scripts/test-docker.sh up)")
    s = Session()
    yield s
    problems = s.close()
    assert not problems, problems


def test_sections_not_run_hold_only_what_they_are_known_for():
    known = {h for h, _ in SECTIONS}
    for heading, allowed in NOT_RUN.items():
        assert heading in known, f"the README has no section {heading!r} any more"
        blocks = dict(SECTIONS)[heading]
        if allowed is not None:
            assert set(blocks) <= allowed, f"{heading}: a command block this test does not run: {set(blocks) - allowed}"
    assert RUN, "the README has no command block to run"


@pytest.mark.parametrize("heading,blocks", RUN, ids=[h for h, _ in RUN])
def test_section_runs_as_written(session, heading, blocks):
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section_text = text[text.index("## " + heading):]
    section_text = section_text[:section_text.find("\n## ", 3)] if "\n## " in section_text[3:] else section_text
    script = []
    for block in blocks:
        if block.lstrip().startswith("{"):
            session.run_mcp_config(block, section_text)
        else:
            script.append(block)
    if not script:
        return
    # Python below the README's own interpreter, under the sanitizers the
    # build was made with, needs their runtime loaded first.
    preload = os.environ.get("VORN_README_PYTHON_PRELOAD")
    env_before = session.env
    if preload and "python3" in "\n".join(script):
        session.env = dict(env_before, LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
    try:
        status, output = session.run_shell(heading, "\n".join(script) + "\n")
    finally:
        session.env = env_before
    assert status == 0, f"{heading}: the blocks ended with {status}; their output ends:\n{output[-6000:]}"
