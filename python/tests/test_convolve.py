import threading

import numpy as np
import pytest
from scipy import signal

import keltra
from conftest import needs_conv

pytestmark = needs_conv


def assert_close(y, expected):
    # Single-precision FFT convolution: errors of about 1e-6 of the RMS,
    # growing slowly with the lengths; 1e-5 is the documented bound.
    expected = np.asarray(expected)
    rms = np.sqrt(np.mean(np.abs(expected) ** 2)) if expected.size else 0.0
    assert y.shape == expected.shape
    if expected.size:
        assert np.max(np.abs(y - expected)) <= 1e-5 * rms


@pytest.mark.parametrize("mode", ["full", "same", "valid"])
@pytest.mark.parametrize("length,n", [(1, 1), (1000, 1), (5000, 37), (300, 4000), (50000, 20000)])
def test_one_dimension_matches_scipy(rng, mode, length, n):
    x = rng.standard_normal(length)
    h = rng.standard_normal(n)
    assert_close(keltra.convolve(x, h, mode), signal.oaconvolve(x, h, mode))


@pytest.mark.parametrize("mode", ["full", "same", "valid"])
@pytest.mark.parametrize("axis", [0, 1, 2, -1])
def test_three_dimensions_along_every_axis(rng, mode, axis):
    x = rng.standard_normal((40, 50, 60))
    h_shape = [1, 1, 1]
    h_shape[axis] = 9
    h = rng.standard_normal(h_shape)              # one filter, broadcast
    expected = signal.oaconvolve(x, h, mode, axes=axis)
    assert_close(keltra.convolve(x, h, mode, axis=axis), expected)
    assert_close(keltra.convolve(x, h.ravel(), mode, axis=axis), expected)


def test_one_filter_per_channel_and_broadcasting(rng):
    x = rng.standard_normal((3, 4, 2000))
    h = rng.standard_normal((3, 4, 300))          # a filter per signal
    assert_close(keltra.convolve(x, h), signal.oaconvolve(x, h, axes=-1))
    h_rows = rng.standard_normal((3, 1, 300))     # a filter per first index
    assert_close(keltra.convolve(x, h_rows, "same"), signal.oaconvolve(x, h_rows, "same", axes=-1))
    with pytest.raises(ValueError, match="does not broadcast"):
        keltra.convolve(x, rng.standard_normal((2, 4, 300)))


def test_long_signal_cut_into_segments_across_threads(rng):
    x = rng.standard_normal(3 * 2 ** 19)
    h = rng.standard_normal(5000)
    y4 = keltra.convolve(x, h, workers=4)
    assert_close(y4, signal.oaconvolve(x, h))
    assert_close(keltra.convolve(x, h, workers=1), y4)


@pytest.mark.parametrize("value", [np.nan, np.inf])
@pytest.mark.parametrize("length,n,at,workers", [(20000, 4800, 500, 1), (600000, 3000, 450001, 4)])
def test_a_non_finite_sample_spoils_no_output_before_it(rng, value, length, n, at, workers):
    # The engine gets whole blocks (of 1024 samples here), which once
    # spread the sample over its block's outputs before it; the second case
    # cuts each signal into segments for several threads.
    x = rng.standard_normal((2, length)).astype(np.float32)
    h = rng.standard_normal(n).astype(np.float32)
    expected = keltra.convolve(x, h, workers=workers)
    x[1, at] = value
    y = keltra.convolve(x, h, workers=workers)
    assert_close(y[1, :at], expected[1, :at])
    assert not np.isfinite(y[1, at])
    np.testing.assert_array_equal(y[0], expected[0])


@pytest.mark.skipif(keltra._parallel.workers() < 3, reason="needs 3 cores to tell 2 threads from all")
def test_workers_bounds_the_threads(rng, monkeypatch):
    # Each channel's call waits (briefly) for two others to run with it:
    # on more than two threads they meet at once; on two they never do.
    from keltra import _oneshot
    threads, meeting, full_real = set(), threading.Barrier(3, timeout=0.3), _oneshot._full_real

    def recording(*arguments):
        threads.add(threading.get_ident())
        try:
            meeting.wait()
        except threading.BrokenBarrierError:
            pass
        return full_real(*arguments)

    monkeypatch.setattr(_oneshot, "_full_real", recording)
    x = rng.standard_normal((8, 20000)).astype(np.float32)
    h = rng.standard_normal(300).astype(np.float32)
    y = keltra.convolve(x, h, workers=2)
    assert len(threads) <= 2
    assert_close(y, signal.oaconvolve(x, h[None], axes=-1))


@pytest.mark.parametrize("x_dtype,h_dtype,expected", [
    (np.float32, np.float32, np.float32),
    (np.float64, np.float32, np.float64),
    (np.float64, np.float64, np.float64),
    (np.int16, np.float32, np.float32),
    (np.int16, np.int16, np.float32),
    (np.int32, np.float32, np.float64),
    (np.uint8, np.float64, np.float64),
    (np.bool_, np.float32, np.float32),
    (np.float16, np.float16, np.float32),
    (np.complex64, np.float32, np.complex64),
    (np.float64, np.complex128, np.complex128),
    (np.complex64, np.complex64, np.complex64),
])
def test_dtype_rule(rng, x_dtype, h_dtype, expected):
    def sample(dtype, size):
        data = rng.standard_normal(size) * 20
        if np.dtype(dtype).kind == "c":
            data = data + 1j * rng.standard_normal(size) * 20
        return data.astype(dtype)
    x, h = sample(x_dtype, 3000), sample(h_dtype, 200)
    y = keltra.convolve(x, h)
    assert y.dtype == expected
    assert_close(y, signal.oaconvolve(x.astype(np.complex128), h.astype(np.complex128)))


@pytest.mark.parametrize("axes", [0, 1, -2, [1], (0,), np.array([1])])
def test_scipy_spelling_of_the_axis(rng, axes):
    x = rng.standard_normal((30, 40))
    h = rng.standard_normal((1, 7)) if np.ravel(axes)[0] % 2 else rng.standard_normal((7, 1))
    assert_close(keltra.convolve(x, h, "same", axes=axes), signal.oaconvolve(x, h, "same", axes=axes))
    assert_close(keltra.convolve(x, h, "same", axis=int(np.ravel(axes)[0])),
                 signal.oaconvolve(x, h, "same", axes=axes))


@pytest.mark.parametrize("x,h", [(2.5, -3.0), (np.float32(2), np.int16(7)), (1 + 2j, 0.5)])
def test_zero_dimensional_inputs_multiply_as_in_scipy(x, h):
    y = keltra.convolve(np.asarray(x), np.asarray(h))
    assert y.shape == () and y.dtype == keltra._oneshot.result_dtype(np.asarray(x).dtype,
                                                                     np.asarray(h).dtype)
    assert y == signal.convolve(np.asarray(x), np.asarray(h))


@pytest.mark.parametrize("args,kwargs,error", [
    ((np.ones(4), np.ones(2)), dict(mode="circular"), ValueError),
    ((np.ones((2, 4)), np.ones(2)), dict(axis=1, axes=1), TypeError),
    ((np.ones((2, 4)), np.ones(2)), dict(axis=-1, axes=[-1]), TypeError),
    ((np.ones((2, 4)), np.ones((2, 2))), dict(axes=[0, 1]), ValueError),
    ((np.ones((2, 4)), np.ones(2)), dict(axes=[]), ValueError),
    ((np.ones((2, 4)), np.ones(2)), dict(axes=2), ValueError),
    ((np.ones((2, 4)), np.ones(2)), dict(axes="1"), TypeError),
    ((np.ones(4, np.longdouble), np.ones(2)), {}, TypeError),
    ((np.ones(4), np.ones(2, np.clongdouble)), {}, TypeError),
    ((np.array(2.0, np.longdouble), np.array(3.0)), {}, TypeError),
    ((np.ones(4), np.ones(2)), dict(axis=1), ValueError),
    ((np.ones((2, 4)), np.ones((1, 1, 2))), {}, ValueError),
    ((np.array(1.0), np.ones(2)), {}, ValueError),          # only one of them 0-d
    ((np.ones(2), np.array(1.0)), {}, ValueError),
    ((np.array(["a", "b"]), np.ones(2)), {}, TypeError),
    ((np.ones(4), np.array([None, 1.0])), {}, TypeError),
])
def test_bad_arguments(args, kwargs, error):
    with pytest.raises(error):
        keltra.convolve(*args, **kwargs)


def test_empty_inputs_give_empty_outputs():
    assert keltra.convolve(np.ones(0), np.ones(5)).shape == (0,)
    assert keltra.convolve(np.ones((3, 0)), np.ones(5), axis=0).shape == (7, 0)
    assert keltra.convolve(np.ones(5), np.ones(0)).shape == (0,)
