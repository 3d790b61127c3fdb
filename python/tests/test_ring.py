import numpy as np
import pytest

import keltra


def test_ring_order_and_kernels_on_small_fixture():
    ring = keltra.Ring(4)
    ring.push(1)
    assert ring.pos == 3
    ring.push(2)
    ring.push(3)
    assert [ring.sample(k) for k in range(4)] == [3, 2, 1, 0]
    probe = keltra.Ring(4)
    for v in (1, 2, 3):
        probe.push(v)
    assert ring.fir(4, [1, 0, 0, 0]) == 4
    assert probe.fir(4, [0, 0, 0, 1]) == 1
    assert ring.pos == 0
    np.testing.assert_array_equal(ring.window(), [4, 3, 2, 1])
    coef = np.zeros(4, np.float32)
    assert ring.lms(coef, 1) is coef
    np.testing.assert_array_equal(coef, [4, 3, 2, 1])
    ring.lms(coef, 0)
    np.testing.assert_array_equal(coef, [4, 3, 2, 1])
    ring.reset()
    assert ring.pos == 0 and not ring.window().any()


@pytest.mark.parametrize("n", [1, 5, 300])
def test_filter_streams_like_a_convolution(rng, n):
    coef = rng.standard_normal(n).astype(np.float32)
    x = rng.standard_normal(3 * n + 7).astype(np.float32)
    ring = keltra.Ring(n)
    # Two calls: the history carries over.
    y = np.concatenate([ring.filter(x[:n + 2], coef), ring.filter(x[n + 2:], coef)])
    expected = np.convolve(x.astype(np.float64), coef.astype(np.float64))[:len(x)]
    bound = (n + 1) * np.finfo(np.float32).eps * np.convolve(np.abs(x), np.abs(coef))[:len(x)]
    assert y.dtype == np.float32
    assert np.all(np.abs(y - expected) <= bound)


def test_lms_learns_a_short_system(rng):
    # Sample-by-sample LMS through the ring identifies a 16-tap system.
    n = 16
    system = rng.standard_normal(n)
    x = rng.standard_normal(4000)
    d = np.convolve(x, system)[:len(x)]
    ring, w = keltra.Ring(n), np.zeros(n, np.float32)
    for xi, di in zip(x, d):
        ring.lms(w, 0.02 * (di - ring.fir(xi, w)))
    assert np.linalg.norm(w - system) < 1e-3 * np.linalg.norm(system)


@pytest.mark.parametrize("call,error", [
    (lambda r: r.sample(4), IndexError),
    (lambda r: r.sample(-1), ValueError),
    (lambda r: r.fir(1.0, np.ones(3)), ValueError),
    (lambda r: r.fir(1j, np.ones(4)), TypeError),
    (lambda r: r.fir(1.0, np.ones((4, 1))), ValueError),
    (lambda r: r.lms(np.ones(4), 1.0), TypeError),
    (lambda r: r.lms(np.ones(5, np.float32), 1.0), ValueError),
    (lambda r: r.filter(np.ones((2, 2)), np.ones(4)), ValueError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call(keltra.Ring(4))


@pytest.mark.parametrize("n", [0, -3, 2.0])
def test_bad_length(n):
    with pytest.raises((ValueError, TypeError)):
        keltra.Ring(n)
