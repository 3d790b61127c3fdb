import copy

import numpy as np
import pytest
from scipy import signal

import keltra
from conftest import needs_fdaf

pytestmark = needs_fdaf


@pytest.mark.parametrize("n,block", [(64, 16), (1000, 256), (3000, 1024)])
def test_identifies_a_known_system(rng, n, block):
    system = rng.standard_normal(n) * np.exp(-np.arange(n) / (n / 4))
    x = rng.standard_normal(block * (40 * n // block + 1))
    d = signal.lfilter(system, [1.0], x)
    with keltra.AdaptiveFilter(n, block=block, step=0.5) as f:
        y = f.process(x, d)
        w = f.coefficients
    assert w.dtype == np.float32 and w.shape == (n,)
    assert np.linalg.norm(w - system) <= 1e-2 * np.linalg.norm(system)
    tail = slice(-block, None)
    assert np.sqrt(np.mean((d[tail] - y[tail]) ** 2)) <= 1e-2 * np.sqrt(np.mean(d[tail] ** 2))


def test_adaptive_workload_reaches_the_noise_floor_without_look_ahead(rng):
    # A noisy sawtooth predicted from itself delayed by 100 samples, 100000
    # taps, blocks of 1024: the noise is white, so no causal filter can
    # bring the error below its power; a filter that peeks ahead would.
    loop, taps, delay, period, block = 300000, 100000, 100, 1499, 1024
    i = np.arange(loop)
    noise = rng.uniform(0.0, 1.0, loop).astype(np.float32) - 0.5
    d = (i % period / period - 0.5).astype(np.float32) + noise
    u = np.concatenate([np.zeros(delay, np.float32), d[:-delay]])
    padded = -loop % block
    with keltra.AdaptiveFilter(taps, block=block) as f:
        y = f.process(np.pad(u, (0, padded)), np.pad(d, (0, padded)))[:loop]
    last = slice(-30000, None)
    floor = np.mean(noise[last].astype(np.float64) ** 2)
    mse = np.mean((d[last] - y[last]).astype(np.float64) ** 2)
    assert 0.97 * floor <= mse <= 1.04 * floor


def test_reset_and_out_argument(rng):
    n, block = 256, 64
    x = rng.standard_normal(4 * block).astype(np.float32)
    d = rng.standard_normal(4 * block).astype(np.float32)
    f = keltra.AdaptiveFilter(n, block=block, step=0.3)
    first = f.process(x, d)
    assert f.coefficients.any()
    f.reset()
    assert not f.coefficients.any()
    out = np.empty_like(x)
    assert f.process(x, d, out=out) is out
    np.testing.assert_array_equal(out, first)
    assert f.process(x, d, out=x) is x           # in place over the input
    f.close()


@pytest.mark.parametrize("call,error", [
    (lambda f: f.process(np.zeros(64), np.zeros(32)), ValueError),       # lengths differ
    (lambda f: f.process(np.zeros(48), np.zeros(48)), ValueError),       # not whole blocks
    (lambda f: f.process(np.zeros((2, 32)), np.zeros((2, 32))), ValueError),
    (lambda f: f.process(np.zeros(32, complex), np.zeros(32)), TypeError),
    (lambda f: f.process(np.zeros(32), np.zeros(32), out=np.zeros(32)), TypeError),
    (lambda f: copy.deepcopy(f), TypeError),
])
def test_bad_process_arguments_are_refused(call, error):
    with keltra.AdaptiveFilter(100, block=32) as f:
        with pytest.raises(error):
            call(f)


@pytest.mark.parametrize("kwargs,error", [
    (dict(n=0), ValueError),
    (dict(n=10.5), TypeError),
    (dict(n=100, block=0), ValueError),
    (dict(n=100, step=0.0), ValueError),
    (dict(n=100, step=2.0), ValueError),
    (dict(n=100, step=float("nan")), ValueError),
    (dict(n=100, step="0.1"), TypeError),
    (dict(n=100, block=2 ** 40), ValueError),   # beyond what the library takes
])
def test_bad_create_arguments_are_refused(kwargs, error):
    with pytest.raises(error):
        keltra.AdaptiveFilter(**kwargs)


def test_closed_engine_raises():
    f = keltra.AdaptiveFilter(100, block=32)
    f.close()
    for call in (lambda: f.process(np.zeros(32), np.zeros(32)), lambda: f.coefficients, f.reset):
        with pytest.raises(ValueError, match="closed AdaptiveFilter"):
            call()
