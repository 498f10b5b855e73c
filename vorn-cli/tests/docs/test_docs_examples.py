"""Every example of the reference documents, planned offline the way a user's
document is read, so that the documents cannot drift from the readers:

- docs/vorn-toml.md: each ```toml block is a workspace's vorn.toml, read as a
  manifest job reads it (test-bin/vorn-test-read-document manifest: no verb
  of `vorn` reads a manifest offline);
- docs/setup-documents.md: each ```toml block is a setup document, planned
  with `vorn setup plan --refresh` in a fresh state directory;
- docs/compose-subset.md: each ```yaml block is a Compose file, planned with
  `vorn compose plan`.

A block whose info string ends in "refused" is an example of what the
reader refuses: its first line is a comment "# refused: TEXT", and planning
it must fail with TEXT in the message. The setup verbs give one message for
every invalid document, so a refused setup document's second line, "#
because: TEXT", is what the reader itself says of it
(test-bin/vorn-test-read-document setup). Every other block must plan. Each
example runs in a temporary workspace holding the files the docs' examples
name (a build context, a static folder), removed at the end.
"""

import os
import re
import shutil
import subprocess
import tempfile

import pytest

SOURCE = os.environ["VORN_SOURCE_DIR"]
VORN = os.environ["VORN_BIN"]
READ_DOCUMENT = os.environ["VORN_READ_DOCUMENT"]
DOCS = {"vorn-toml.md": "toml", "setup-documents.md": "toml", "compose-subset.md": "yaml"}
FENCE = re.compile(r"^```([a-z]+)((?: [a-z]+)*)\n(.*?)^```$", re.M | re.S)


def examples():
    out = []
    for doc, language in DOCS.items():
        with open(os.path.join(SOURCE, "docs", doc), encoding="utf-8") as f:
            text = f.read()
        found = 0
        for m in FENCE.finditer(text):
            if m.group(1) != language:
                continue
            found += 1
            line = text[: m.start()].count("\n") + 1
            out.append(pytest.param(doc, m.group(3), "refused" in m.group(2).split(), id=f"{doc}:{line}"))
        assert found, f"docs/{doc} has no {language} example"
    return out


def workspace(root):
    """The files the examples name, as a user's workspace would hold them."""
    ws = os.path.join(root, "ws")
    for d in ("web/static", "src", "cache", "docker"):
        os.makedirs(os.path.join(ws, d), exist_ok=True)
    for path, text in (("web/Dockerfile", "FROM scratch\n"), ("Dockerfile", "FROM scratch\n"),
                       ("docker/Dockerfile.dev", "FROM scratch\n"), ("message.txt", "hello\n")):
        with open(os.path.join(ws, path), "w") as f:
            f.write(text)
    return ws


def plan(doc, body, root):
    ws = workspace(root)
    if doc == "vorn-toml.md":
        with open(os.path.join(ws, "vorn.toml"), "w") as f:
            f.write(body)
        return subprocess.run([READ_DOCUMENT, "manifest", ws, "vorn.toml"], capture_output=True, text=True,
                              timeout=60), None
    if doc == "setup-documents.md":
        config = os.path.join(ws, "setup.toml")
        with open(config, "w") as f:
            f.write(body)
        planned = subprocess.run([VORN, "setup", "plan", "--state-dir", os.path.join(root, "state"), "--workspace", ws,
                                  "--config", config, "--refresh"], capture_output=True, text=True, timeout=60)
        read = subprocess.run([READ_DOCUMENT, "setup", config], capture_output=True, text=True, timeout=60)
        return planned, read
    compose = os.path.join(ws, "compose.yaml")
    with open(compose, "w") as f:
        f.write(body)
    return subprocess.run([VORN, "compose", "plan", "--file", compose], capture_output=True, text=True,
                          timeout=60), None


@pytest.mark.parametrize("doc,body,refused", examples())
def test_example_plans_as_documented(doc, body, refused):
    root = tempfile.mkdtemp(prefix="vorn-docs-")
    try:
        r, read = plan(doc, body, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    said = r.stdout + r.stderr
    if not refused:
        assert r.returncode == 0, f"the example no longer plans:\n{body}\n--- the reader said:\n{said}"
        return
    first = body.split("\n", 1)[0]
    assert first.startswith("# refused: "), f"a refused example starts with '# refused: TEXT':\n{body}"
    expected = first[len("# refused: "):].strip()
    assert r.returncode != 0, f"the example is refused in the docs, but it plans:\n{body}"
    assert expected in said, f"the refusal reads otherwise than the docs say ({expected!r}):\n{said}"
    if read is not None:
        lines = body.split("\n")
        assert len(lines) > 1 and lines[1].startswith("# because: "), \
            f"a refused setup document's second line is '# because: TEXT':\n{body}"
        because = lines[1][len("# because: "):].strip()
        assert read.returncode == 1 and because in read.stderr, \
            f"the reader refuses it otherwise than the docs say ({because!r}):\n{read.stdout}{read.stderr}"
