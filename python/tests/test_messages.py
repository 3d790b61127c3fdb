"""Errors name the argument and the rule it breaks, judged on the value the
library receives (float32), and say what ran out."""

import os
import subprocess
import sys

import numpy as np
import pytest

import keltra
from conftest import needs_conv, needs_elms, needs_fdaf


@pytest.mark.parametrize("make,match", [
    pytest.param(lambda: keltra.Convolver(np.ones(4), 2 ** 70), r"block=\d+ is too large",
                 marks=needs_conv),
    pytest.param(lambda: keltra.Convolver(np.ones(4), 2 ** 20), r"block=1048576 is outside 16 \.\. 65536",
                 marks=needs_conv),
    pytest.param(lambda: keltra.AdaptiveFilter(2 ** 64), r"n=\d+ is too large.*64-bit",
                 marks=needs_fdaf),
    pytest.param(lambda: keltra.AdaptiveFilter(100, block=2 ** 30), r"block=1073741824 is above",
                 marks=needs_fdaf),
    pytest.param(lambda: keltra.AdaptiveFilter(100, step=1e-50),
                 r"step=1e-50 rounds to 0\.0 in float32, and the step must lie in 0 < step < 1",
                 marks=needs_fdaf),
    pytest.param(lambda: keltra.AdaptiveFilter(100, step=0.99999999),
                 r"step=0\.99999999 rounds to 1\.0 in float32", marks=needs_fdaf),
    pytest.param(lambda: keltra.AdaptiveFilter(100, step=1.5), r"step=1\.5: the step must lie in",
                 marks=needs_fdaf),
    pytest.param(lambda: keltra.Ring(2 ** 63), r"n=\d+ is too large", marks=()),
    pytest.param(lambda: keltra.set_num_threads(2 ** 40), r"count=\d+ is too large", marks=()),
    pytest.param(lambda: keltra.ExactLMS(8, 0.1, channels=2 ** 40), r"channels=\d+ is too large",
                 marks=needs_elms),
])
def test_refusals_name_the_argument_and_the_rule(make, match):
    with pytest.raises(ValueError, match=match):
        make()


_OUT_OF_MEMORY = """
import resource, sys
import keltra
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open('/proc/self/statm') as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), hard))
try:
    {call}
except MemoryError as e:
    print(e)
    sys.exit(0)
sys.exit(1)
"""


@pytest.mark.parametrize("call,size", [
    pytest.param("keltra.AdaptiveFilter(2 ** 28, block=4096)", "4.0 GiB", marks=needs_fdaf),
    pytest.param("keltra.ExactLMS(2 ** 30, 1e-6, threads=1)", "8.0 GiB", marks=needs_elms),
])
def test_out_of_memory_says_how_much(call, size):
    # Under an address-space limit, so that the allocation fails at once.
    package = os.path.dirname(os.path.dirname(os.path.abspath(keltra.__file__)))
    environment = dict(os.environ, PYTHONPATH=package)
    result = subprocess.run([sys.executable, "-c", _OUT_OF_MEMORY.format(call=call)],
                            capture_output=True, text=True, timeout=60, env=environment)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "could not be allocated" in result.stdout and size in result.stdout
    assert "accepted values" not in result.stdout
