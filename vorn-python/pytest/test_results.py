"""The result classes: immutable, not constructible or subclassable, new
tuples and counts on every read, and what each reply becomes."""

import os

import pytest

import vorn._native as native

RESULT_CLASSES = [name for name in native.__all__ if name[0].isupper() and name != "Client"]


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_classes_are_final_and_not_constructible(name):
    cls = getattr(native, name)
    assert cls.__module__ == "vorn._native"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.new_attribute = 1


def test_len_of_result_classes():
    assert len(RESULT_CLASSES) == 24


def test_status_is_read_only(daemon):
    s = native.Client(daemon.state).status()
    assert isinstance(s, native.Status)
    assert isinstance(s.registry_id, str) and s.registry_id
    assert isinstance(s.schema_version, int) and isinstance(s.resources, int)
    assert s.reconciliation_required in (True, False)
    with pytest.raises(AttributeError):
        s.registry_id = "x"
    with pytest.raises(AttributeError):
        del s.registry_id
    with pytest.raises(AttributeError):
        s.anything = 1
    with pytest.raises(TypeError):
        s()
    assert s != native.Client(daemon.state).status()  # identity equality


def test_pages_build_new_tuples_and_counts_on_every_read(daemon, tmp_private):
    c = native.Client(daemon.state)
    page = c.setup_gc_preview(tmp_private)
    assert page.candidates == () and page.next is None
    assert isinstance(page.counts, native.SetupGcPreviewCounts)
    assert page.counts is not page.counts
    assert page.counts.protected_lease == page.counts.protected_lease == 0
    volumes = c.manifest_volume_gc_preview(tmp_private)
    assert isinstance(volumes, native.ManifestVolumeGcPreviewPage)
    assert volumes.counts is not volumes.counts and volumes.counts.protected_intent == 0
    assert isinstance(c.manifest_volume_release_preview(tmp_private), native.ManifestVolumeGcPreviewPage)
    reconcile = c.setup_reconcile_preview(tmp_private)
    assert reconcile.records == () and reconcile.next is None
    resources = c.registry_resources()
    assert isinstance(resources, native.RegistryResourcePage) and resources.records == ()
    events = c.setup_ensure_events()
    assert isinstance(events.records, tuple)
    done = c.setup_done(tmp_private, confirm=True)
    assert (done.uses_completed, done.resources_completed) == (0, 0)
    report = c.doctor()
    assert isinstance(report, native.DoctorReport) and report.daemon == "ready"


def test_job_replies_are_redacted_and_records_new_on_each_read(tmp_private):
    from conftest import fake_endpoint
    with fake_endpoint(tmp_private, "job"):
        c = native.Client(tmp_private)
        status = c.job_status(7)
        assert (status.id, status.state) == (7, "Failed")
        assert status.error == "fetch https://[redacted]@git.example/r.git?token=[redacted]&x=1 failed"
        page = c.job_logs(7)
        first, second = page.records, page.records
        assert first is not second
        assert first[0] is not second[0] and first[0] != second[0]
        assert [r.cursor for r in first] == [1, 2] and page.next == 3 and page.gap is False
        assert first[0].line == second[0].line == status.error
        assert first[1].line == "Authorization: Bearer [redacted]"
        assert isinstance(first[0], native.JobLogRecord)


def test_setup_plan_receipt(tmp_private):
    ws = os.path.join(tmp_private, "w\udcff")  # a name with an undecodable byte
    os.mkdir(ws)
    doc = os.path.join(tmp_private, "setup.toml")
    with open(doc, "w") as f:
        f.write('version = 1\n[app]\nimage = "127.0.0.1:5055/app@sha256:' + "a" * 64 + '"\n'
                '[[app.mount]]\nsource = "."\ntarget = "/w"\n[task.b]\ncommand = "true"\n'
                '[task.a]\ncommand = "true"\n')
    plan = native.Client(os.path.join(tmp_private, "state")).plan_setup(ws, doc, policy="online_refresh")
    assert isinstance(plan, native.SetupPlan)
    assert plan.applied is False
    assert plan.source_kind == "local_file"
    assert plan.app_source_kind == "pinned_image"
    assert plan.image.endswith("a" * 64) and plan.dockerfile_path is None
    assert plan.task_names == ("a", "b") and plan.task_names is not plan.task_names
    assert plan.workspace.endswith("w\ufffd")
    assert plan.content_sha256
    assert isinstance(plan.schema_version, int)


def test_setup_plan_with_a_dockerfile(tmp_private):
    doc = os.path.join(tmp_private, "setup.toml")
    with open(doc, "w") as f:
        f.write('version = 1\n[app]\ndockerfile = """\nFROM scratch\n"""\n')
    plan = native.Client(os.path.join(tmp_private, "state")).plan_setup(tmp_private, doc, policy="online_refresh")
    assert plan.app_source_kind == "inline_dockerfile"
    assert plan.image is None and plan.dockerfile_path
    assert plan.asset_root is not None and plan.applied is False
