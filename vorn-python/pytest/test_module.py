"""The module itself: its registrations, its functions and their texts."""

import inspect
import json
import os
import subprocess
import sys

import pytest

import vorn._native as native
from conftest import STANDIN, SOURCE_DIR, run_python

CLASSES = [
    "Client", "Status", "DoctorReport", "JobStatus", "JobLogRecord", "JobLogPage",
    "RegistryResource", "RegistryResourcePage", "SetupGcCandidate", "SetupGcPreviewCounts",
    "SetupGcPreviewPage", "ManifestVolumeGcCandidate", "ManifestVolumeGcPreviewCounts",
    "ManifestVolumeGcPreviewPage", "ManifestVolumeGcApplyResult", "SetupReconcileRecord",
    "SetupReconcilePreviewPage", "SetupReconcileMissingRepairResult", "SetupGcApplyResult",
    "SetupRetiredStopResult", "SetupDoneResult", "SetupEnsureEvent", "SetupEnsureEventPage",
    "SetupPlan", "ComposePlan",
]
FUNCTIONS = ["native_version", "protocol_version", "plan_compose_yaml", "run_mcp"]


def test_a_fresh_interpreter_sees_the_names_in_order_and_the_same_types_again():
    code = """
import json, sys, types
import vorn._native as n
first = {name: id(getattr(n, name)) for name in n.__all__}
standard = set(dir(types.ModuleType("x"))) | {"__file__", "__loader__", "__package__", "__spec__", "__path__"}
extra = sorted(set(dir(n)) - standard - set(n.__all__) - {"__all__"})
del sys.modules["vorn._native"]
import importlib
m = importlib.import_module("vorn._native")
same = all(id(getattr(m, name)) == first[name] for name in m.__all__ if name[0].isupper())
print(json.dumps({"all": n.__all__, "extra": extra, "same": same, "other": m is not n,
                  "doc": n.__doc__, "modules": sorted({getattr(n, x).__module__ for x in n.__all__})}))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got["all"] == CLASSES + FUNCTIONS
    assert got["extra"] == []
    assert got["same"] and got["other"]
    assert got["doc"] == ""
    assert got["modules"] == ["vorn._native"]


def test_versions():
    assert native.native_version() == "0.1.11"
    assert type(native.protocol_version()) is int and native.protocol_version() == 1
    out = subprocess.run([STANDIN, "--version"], capture_output=True, text=True).stdout
    assert native.native_version() in out.split()
    with pytest.raises(TypeError):
        native.native_version(1)
    with pytest.raises(TypeError):
        native.protocol_version(None)


def test_text_signatures():
    assert str(inspect.signature(native.plan_compose_yaml)) == "(source)"
    assert str(inspect.signature(native.run_mcp)) == "(state_dir)"
    assert str(inspect.signature(native.native_version)) == "()"
    assert str(inspect.signature(native.Client)) == "(state_dir)"
    assert str(inspect.signature(native.Client("/s").job_logs)) == "(job_id, *, after=0, limit=64)"
    assert str(inspect.signature(native.Client("/s").ci)) == "(tool, **arguments)"
    assert native.Client.status.__doc__.startswith("Return the daemon's typed, read-only registry status.")
    assert native.native_version.__doc__ == \
        "Return the native extension version, which must match the Python package."


COMPOSE = "services:\n  app:\n    image: registry.local/app@sha256:" + "a" * 64 + "\n"


def test_compose_plans_are_stable_and_unapplied():
    one = native.plan_compose_yaml(COMPOSE)
    two = native.plan_compose_yaml(source=COMPOSE)
    assert (one.digest, one.normalized_json, one.document_json) == \
        (two.digest, two.normalized_json, two.document_json)
    assert one.digest.startswith("sha256:") and len(one.digest) == 71
    assert one.version == 1 and one.applied is False
    assert json.loads(one.document_json)["services"]["app"]["image"].endswith("a" * 64)
    if SOURCE_DIR:
        with open(os.path.join(SOURCE_DIR, "examples/workspace/compose.yaml")) as f:
            assert native.plan_compose_yaml(f.read()).applied is False


def test_compose_size_limit_in_utf8_bytes():
    limit = "Compose YAML exceeds the 1048576-byte limit"
    exact = COMPOSE + "#" * (1048576 - len(COMPOSE))
    assert len(exact.encode()) == 1048576
    assert native.plan_compose_yaml(exact).applied is False
    with pytest.raises(ValueError) as e:
        native.plan_compose_yaml(exact + "#")
    assert str(e.value) == limit
    # Fewer characters than the limit, more bytes.
    with pytest.raises(ValueError) as e:
        native.plan_compose_yaml("\u00e9" * 600000)
    assert str(e.value) == limit


def test_compose_refusals():
    with pytest.raises(ValueError) as e:
        native.plan_compose_yaml("services: [")
    assert "malformed_yaml" in str(e.value)
    with pytest.raises(TypeError) as e:
        native.plan_compose_yaml(COMPOSE.encode())
    assert "source" in str(e.value)
    with pytest.raises(UnicodeEncodeError):
        native.plan_compose_yaml("services: \ud800")
    with pytest.raises(TypeError):
        native.plan_compose_yaml()
    with pytest.raises(TypeError):
        native.plan_compose_yaml(COMPOSE, other=1)


def test_the_library_exports_only_its_entry_points():
    out = subprocess.run(["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True,
                         check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == sorted([
        "PyInit__native",
        "vq_native_process_close_public",
        "vq_native_process_kill_public",
        "vq_native_process_read_combined_public",
        "vq_native_process_start_public",
        "vq_native_process_wait_for_capture_completion_public",
        "vq_native_process_wait_for_capture_completion_with_deadline_public",
        "vq_native_process_wait_public",
    ])
    # No interpreter library is linked: the loading interpreter supplies it.
    needed = subprocess.run(["readelf", "-d", native.__file__], capture_output=True, text=True).stdout
    assert "libpython" not in needed
