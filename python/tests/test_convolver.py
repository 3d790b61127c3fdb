import copy

import numpy as np
import pytest
from scipy import signal

import keltra
from conftest import needs_conv

pytestmark = needs_conv


def random_chunks(rng, total, largest):
    """Chunk sizes summing to total: single samples, odd sizes and large runs mixed."""
    sizes = []
    while sum(sizes) < total:
        kind = rng.integers(3)
        size = 1 if kind == 0 else int(rng.integers(2, 200)) if kind == 1 else int(rng.integers(200, largest))
        sizes.append(min(size, total - sum(sizes)))
    return sizes


def assert_matches_reference(y, x, h):
    expected = signal.oaconvolve(x.astype(np.float64), h.astype(np.float64))[:len(x)]
    rms = np.sqrt(np.mean(expected ** 2))
    assert np.max(np.abs(y - expected)) <= 1e-5 * rms


@pytest.mark.parametrize("n,block", [
    (1, 0), (7, 64), (63, 64), (65, 64), (1000, 0), (4095, 256), (4097, 1024),
    (100000, 0), (100000, 64), (100000, 1024),
])
def test_streaming_in_random_chunks_matches_scipy(rng, n, block):
    h = rng.standard_normal(n).astype(np.float32)
    x = rng.standard_normal(n + 20000).astype(np.float32)
    with keltra.Convolver(h, block=block) as conv:
        pieces, start = [], 0
        for size in random_chunks(rng, len(x), 5000):
            pieces.append(conv.process(x[start:start + size]))
            start += size
    y = np.concatenate(pieces)
    assert y.dtype == np.float32 and y.shape == x.shape
    assert_matches_reference(y, x, h)


def test_out_argument_in_place_and_reset(rng):
    h = rng.standard_normal(3000).astype(np.float32)
    x = rng.standard_normal(10000).astype(np.float32)
    conv = keltra.Convolver(h)
    conv.process(rng.standard_normal(777))       # history that reset must forget
    conv.reset()
    y = x.copy()
    assert conv.process(y[:5000], out=y[:5000]) is not None   # in place
    out = np.empty(5000, np.float32)
    assert conv.process(x[5000:], out=out) is out
    y[5000:] = out
    assert_matches_reference(y, x, h)
    assert conv.process(np.empty(0, np.float32)).shape == (0,)
    conv.close()


def test_other_dtypes_and_layouts_are_converted(rng):
    h = rng.standard_normal(200)                           # float64 coefficients
    x = rng.standard_normal(4000)
    y_strided = keltra.Convolver(h).process(np.repeat(x, 2)[::2])
    y_list = keltra.Convolver(list(h)).process(list(x))
    np.testing.assert_array_equal(y_strided, y_list)
    assert_matches_reference(y_list, x.astype(np.float32), h.astype(np.float32))


@pytest.mark.parametrize("call,error", [
    (lambda c: c.process(np.zeros(8, complex)), TypeError),
    (lambda c: c.process(np.zeros((2, 4), np.float32)), ValueError),
    (lambda c: c.process(np.zeros(8, np.float32), out=np.zeros(8)), TypeError),
    (lambda c: c.process(np.zeros(8, np.float32), out=np.zeros(7, np.float32)), ValueError),
    (lambda c: c.process(np.zeros(8, np.float32), out=np.zeros(16, np.float32)[::2]), ValueError),
    (lambda c: copy.copy(c), TypeError),
])
def test_bad_process_arguments_are_refused(call, error):
    with keltra.Convolver(np.ones(16)) as conv:
        with pytest.raises(error):
            call(conv)


@pytest.mark.parametrize("args,error", [
    (([],), ValueError),
    ((np.ones((2, 2, 2, 2)),), ValueError),
    ((np.ones((2, 0)),), ValueError),
    ((np.ones(4), 0, 0), ValueError),
    ((np.ones((2, 4)), 0, 3), ValueError),   # channels disagree with the rows
    ((np.ones(4, complex),), TypeError),
    ((np.ones(4), 3), ValueError),         # not a power of two
    ((np.ones(4), -64), ValueError),
    ((np.ones(4), 64.0), TypeError),
    ((np.ones(4), 2 ** 40), ValueError),   # a power of two the library refuses
])
def test_bad_create_arguments_are_refused(args, error):
    with pytest.raises(error):
        keltra.Convolver(*args)


def test_closed_engine_raises():
    conv = keltra.Convolver(np.ones(16))
    with conv:
        pass
    assert conv.closed
    for call in (lambda: conv.process(np.zeros(4)), conv.reset, conv.__enter__):
        with pytest.raises(ValueError, match="closed Convolver"):
            call()
    conv.close()   # a second close is harmless


@pytest.mark.parametrize("coef_shape,channels", [((300,), 3), ((3, 300), None)])
def test_channels_match_one_engine_each(rng, coef_shape, channels):
    h = rng.standard_normal(coef_shape).astype(np.float32)
    x = rng.standard_normal((3, 9000)).astype(np.float32)
    with keltra.Convolver(h, block=256, channels=channels) as conv:
        assert conv.channels == 3 and conv.coefficients.shape == coef_shape
        y = np.concatenate([conv.process(x[:, :5000]), conv.process(x[:, 5000:])], axis=1)
        assert conv.position == 9000
        with pytest.raises(ValueError, match=r"shape \(3, samples\)"):
            conv.process(x[:2])
    for c in range(3):
        assert_matches_reference(y[c], x[c], h if h.ndim == 1 else h[c])


def test_matrix_of_filters_sums_the_inputs(rng):
    outputs, inputs, n = 2, 3, 500
    h = rng.standard_normal((outputs, inputs, n)).astype(np.float32)
    x = rng.standard_normal((inputs, 6000)).astype(np.float32)
    with keltra.Convolver(h) as conv:
        assert (conv.channels, conv.outputs) == (inputs, outputs)
        y = np.concatenate([conv.process(x[:, :1001]), conv.process(x[:, 1001:])], axis=1)
        chunk = x[:, :64].copy()
        with pytest.raises(ValueError, match="must not be x|overlaps x"):
            conv.process(chunk, out=chunk[:2])
        with pytest.raises(ValueError, match="overlaps x"):
            conv.process(chunk, out=chunk[1:])
    assert y.shape == (outputs, 6000)
    for o in range(outputs):
        expected = sum(signal.oaconvolve(x[i].astype(np.float64), h[o, i].astype(np.float64))[:6000]
                       for i in range(inputs))
        assert np.max(np.abs(y[o] - expected)) <= 1e-5 * np.sqrt(np.mean(expected ** 2))
