import numpy as np
import pytest
from scipy import signal

import keltra
from conftest import needs, needs_elms

pytestmark = needs_elms


def lms_reference(x, d, n, mu):
    """The LMS recurrence in double precision: y[t] with the weights of t-1."""
    w = np.zeros(n)
    window = np.zeros(n)                      # newest first
    y = np.empty(len(x))
    for t in range(len(x)):
        window[1:] = window[:-1]
        window[0] = x[t]
        y[t] = w @ window
        w += (d[t] - y[t]) * mu * window
    return y, w


def chunks(total, sizes):
    start, i = 0, 0
    while start < total:
        yield slice(start, min(total, start + sizes[i % len(sizes)]))
        start += sizes[i % len(sizes)]
        i += 1


@pytest.mark.parametrize("n,threads,sizes", [
    (1, 1, [3000]),
    (37, 1, [1, 7, 500]),
    (300, 2, [3000]),
    (1000, 0, [17, 1000, 1]),
])
def test_plain_lms_follows_the_double_precision_recurrence(rng, n, threads, sizes):
    length = 3000
    x = rng.standard_normal(length).astype(np.float32)
    system = rng.standard_normal(n) * np.exp(-np.arange(n) / max(n / 4, 1))
    d = (signal.lfilter(system, [1.0], x) + 0.01 * rng.standard_normal(length)).astype(np.float32)
    mu = 0.3 / n
    y_ref, w_ref = lms_reference(x.astype(np.float64), d.astype(np.float64), n, float(np.float32(mu)))
    with keltra.ExactLMS(n, mu, threads=threads) as f:
        y = np.concatenate([f.process(x[s], d[s]) for s in chunks(length, sizes)])
        w = f.coefficients
    assert y.dtype == np.float32 and w.shape == (n,)
    # float32 arithmetic against double: the recurrence contracts, so the
    # difference stays at a few float32 roundings of the signal level.
    scale = np.sqrt(np.mean(d.astype(np.float64) ** 2))
    assert np.max(np.abs(y - y_ref)) <= 1e-5 * scale * max(1, np.sqrt(n) / 8)
    assert np.linalg.norm(w - w_ref) <= 1e-5 * np.linalg.norm(w_ref) * max(1, np.sqrt(n) / 8)


def test_channels_are_independent_filters(rng):
    n, length = 16, 4000
    x = rng.standard_normal((3, length)).astype(np.float32)
    systems = rng.standard_normal((3, n))
    d = np.stack([signal.lfilter(s, [1.0], row) for s, row in zip(systems, x)]).astype(np.float32)
    with keltra.ExactLMS(n, 0.01, channels=3) as f:
        assert f.threads == 1
        y = f.process(x, d)
        w = f.coefficients
    assert y.shape == x.shape and w.shape == (3, n)
    for c in range(3):
        with keltra.ExactLMS(n, 0.01, threads=1) as one:
            np.testing.assert_array_equal(one.process(x[c], d[c]), y[c])
        assert np.linalg.norm(w[c] - systems[c]) <= 1e-3 * np.linalg.norm(systems[c])


def test_reset_forgets_and_out_must_not_be_an_input(rng):
    x = rng.standard_normal(500).astype(np.float32)
    d = rng.standard_normal(500).astype(np.float32)
    f = keltra.ExactLMS(32, 0.005, threads=1)
    first = f.process(x, d)
    f.reset()
    assert not f.coefficients.any()
    out = np.empty_like(x)
    assert f.process(x, d, out=out) is out
    np.testing.assert_array_equal(out, first)
    for bad in (x, d):
        with pytest.raises(ValueError, match="must not be"):
            f.process(x, d, out=bad)
    f.close()
    with pytest.raises(ValueError, match="closed ExactLMS"):
        f.coefficients


@pytest.mark.parametrize("kwargs,error,match", [
    (dict(n=0, step=0.1), ValueError, "n must be at least 1"),
    (dict(n=2 ** 41, step=0.1), ValueError, "n=2199023255552 is above 2\\*\\*40"),
    (dict(n=2 ** 64, step=0.1), ValueError, "n=.* is too large"),
    (dict(n=8, step=float("inf")), ValueError, "step=inf: the step must be finite"),
    (dict(n=8, step=1e300), ValueError, "rounds to inf in float32"),
    (dict(n=8, step=0.1, threads=-1), ValueError, "threads must be at least 0"),
    (dict(n=8, step=0.1, threads=257), ValueError, "threads=257 is above 256"),
    (dict(n=8, step=0.1, threads=2 ** 31), ValueError, "threads=.* is too large"),
    (dict(n=8, step="0.1"), TypeError, "step must be a real number"),
    (dict(n=8, step=0.1, channels=0), ValueError, "channels must be at least 1"),
])
def test_bad_create_arguments_name_the_argument(kwargs, error, match):
    with pytest.raises(error, match=match):
        keltra.ExactLMS(**kwargs)


@needs("keltra_elms_set_step")
def test_nlms_learns_at_the_same_rate_whatever_the_input_level(rng):
    n, length = 64, 6000
    system = rng.standard_normal(n) * np.exp(-np.arange(n) / 16)
    x = rng.standard_normal(length)
    misalignment = []
    for level in (1e-3, 1.0, 1e3):
        d = signal.lfilter(system, [1.0], level * x)
        with keltra.ExactLMS(n, 0.5, threads=1, normalized=True) as f:
            assert f.normalized
            f.process(level * x, d)
            misalignment.append(np.linalg.norm(f.coefficients - system) / np.linalg.norm(system))
    assert max(misalignment) <= 2e-2
    assert max(misalignment) <= 3 * min(misalignment)


@needs("keltra_elms_set_step")
def test_step_zero_freezes_and_the_mode_can_change(rng):
    x = rng.standard_normal(2000).astype(np.float32)
    d = np.roll(x, 3).astype(np.float32)
    with keltra.ExactLMS(8, 0.01, threads=1) as f:
        f.process(x, d)
        w = f.coefficients
        f.set_step(0.0)
        f.process(x, d)
        np.testing.assert_array_equal(f.coefficients, w)
        f.set_step(0.5, normalized=True)
        assert f.normalized and f.step == 0.5
        with pytest.raises(ValueError, match="step=nan"):
            f.set_step(float("nan"))
        assert f.step == 0.5


@needs("keltra_elms_set_coefficients")
def test_loaded_coefficients_filter_at_once(rng):
    n = 50
    taps = rng.standard_normal(n).astype(np.float32)
    x = rng.standard_normal(1000).astype(np.float32)
    with keltra.ExactLMS(n, 0.0, threads=1) as f:
        f.set_coefficients(taps)
        np.testing.assert_array_equal(f.coefficients, taps)
        y = f.process(x, np.zeros_like(x))
    expected = signal.lfilter(taps.astype(np.float64), [1.0], x.astype(np.float64))
    assert np.max(np.abs(y - expected)) <= 1e-5 * np.sqrt(np.mean(expected ** 2))
    with keltra.ExactLMS(n, 0.01, threads=1) as f:
        with pytest.raises(ValueError, match="shape"):
            f.set_coefficients(taps[:-1])
