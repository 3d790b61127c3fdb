import copy

import numpy as np
import pytest
from scipy import signal

import keltra
from conftest import needs, needs_fdaf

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
    x = rng.standard_normal(20 * block).astype(np.float32)
    d = np.roll(x, 5) + 0.1 * rng.standard_normal(20 * block).astype(np.float32)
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


def test_channels_are_independent_filters(rng):
    n, block = 64, 32
    x = rng.standard_normal((4, 40 * block)).astype(np.float32)
    d = rng.standard_normal((4, 40 * block)).astype(np.float32)
    with keltra.AdaptiveFilter(n, block=block, step=0.2, channels=4) as f:
        y = f.process(x, d)
        w = f.coefficients
        with pytest.raises(ValueError, match=r"shape \(4, samples\)"):
            f.process(x[0], d[0])
    assert y.shape == x.shape and w.shape == (4, n)
    for c in (0, 3):
        with keltra.AdaptiveFilter(n, block=block, step=0.2) as one:
            np.testing.assert_array_equal(one.process(x[c], d[c]), y[c])
            np.testing.assert_array_equal(one.coefficients, w[c])


@needs("keltra_fdaf_set_step")
def test_step_zero_freezes_and_bad_steps_are_named(rng):
    x = rng.standard_normal(64 * 20).astype(np.float32)
    with keltra.AdaptiveFilter(100, block=64, step=0.3) as f:
        f.process(x, np.roll(x, 2))
        f.set_step(0.0)
        w = f.coefficients
        f.process(x, -x)
        np.testing.assert_array_equal(f.coefficients, w)
        with pytest.raises(ValueError, match="rounds to 1.0 in float32"):
            f.set_step(0.99999999)
        assert f.step == 0.0


@needs("keltra_fdaf_set_coefficients")
def test_loaded_coefficients_filter_at_once(rng):
    n, block = 200, 50
    taps = rng.standard_normal(n).astype(np.float32)
    x = rng.standard_normal(block * 10).astype(np.float32)
    with keltra.AdaptiveFilter(n, block=block, step=0.05, channels=2) as f:
        f.set_coefficients(taps)                       # to every channel
        w = f.coefficients
        assert w.shape == (2, n)
        assert np.max(np.abs(w - taps)) <= 1e-5 * np.max(np.abs(taps))
        f.set_step(0.0) if keltra._binding.has("keltra_fdaf_set_step") else None
        y = f.process(np.stack([x, x]), np.zeros((2, len(x))))
    expected = signal.lfilter(taps.astype(np.float64), [1.0], x.astype(np.float64))
    assert np.max(np.abs(y[:, :block] - expected[:block])) <= 1e-5 * np.sqrt(np.mean(expected ** 2))


@pytest.mark.parametrize("kwargs,step", [
    (dict(), keltra.IDENTIFY_STEP),
    (dict(job="identify"), keltra.IDENTIFY_STEP),
    (dict(job="echo"), keltra.ECHO_STEP),
    (dict(job="echo", step=0.25), 0.25),
])
def test_the_default_step_is_the_jobs(kwargs, step):
    with keltra.AdaptiveFilter(64, block=64, **kwargs) as f:
        assert f.step == np.float32(step)
    with pytest.raises(ValueError, match="job must be one of"):
        keltra.AdaptiveFilter(64, job="reverb")


def test_echo_step_is_the_cancellers():
    # The echo canceller's linear filter and Python agree on the job's step.
    import re
    from pathlib import Path
    source = Path(keltra.__file__).resolve().parents[2] / "src" / "aec" / "aec_engine.cpp"
    if not source.is_file():
        pytest.skip("the library's sources are not beside the package")
    match = re.search(r"kStep\s*=\s*([0-9.]+)f?;", source.read_text())
    assert match, "aec_engine.cpp names no kStep"
    assert float(match.group(1)) == keltra.ECHO_STEP
