"""Out of memory while a call copies its arguments is MemoryError: the
interpreter goes on, and so does the module."""

import pytest

from conftest import PRELOAD, run_python

# The child makes a 64 MiB str, lowers its address-space limit to what it
# uses now and the headroom given (in units of the str's size), runs the
# call, then raises the limit again and makes a small call of the module.
# A path is first encoded by the interpreter (one copy, which fits) and then
# copied into the call (a second, which does not); a text is copied once.
CHILD = r"""
import resource, sys
import vorn._native as native

size = 64 << 20
huge = "h" * size
def vm_bytes():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
calls = {
    "Client": lambda: native.Client(huge),
    "setup_gc_preview": lambda: native.Client("/s").setup_gc_preview(huge),
    "submit_setup_prepare": lambda: native.Client("/s").submit_setup_prepare(
        huge, "setup.toml", policy="online_refresh", deadline_ms=1, output_limit=1),
    "plan_compose_yaml": lambda: native.plan_compose_yaml(huge),
    "setup_gc_apply": lambda: native.Client("/s").setup_gc_apply("/w", huge, confirm=True),
}
call = calls[sys.argv[1]]
headroom = float(sys.argv[2])
resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + int(headroom * size), hard))
try:
    call()
    outcome = "returned"
except MemoryError:
    outcome = "MemoryError"
except BaseException as e:
    outcome = type(e).__name__
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
del huge
print(outcome, native.plan_compose_yaml("services:\n  a:\n    image: busybox\n").applied)
"""


@pytest.mark.skipif(PRELOAD is not None, reason="the sanitizer's runtime reserves more address space than any limit")
@pytest.mark.parametrize("call,headroom", [
    ("Client", 1.5),
    ("setup_gc_preview", 1.5),
    ("submit_setup_prepare", 1.5),
    ("plan_compose_yaml", 0.5),
    ("setup_gc_apply", 0.5),
])
def test_running_out_of_memory_while_copying_an_argument(call, headroom):
    r = run_python(CHILD, call, str(headroom))
    assert r.returncode == 0, (r.returncode, r.stderr)
    assert r.stdout == "MemoryError False\n", r.stderr
