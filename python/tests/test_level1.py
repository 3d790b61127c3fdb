import numpy as np
import pytest

import keltra

EPS = np.finfo(np.float32).eps


def data(rng, n):
    return rng.standard_normal(n).astype(np.float32)


@pytest.mark.parametrize("n", [0, 1, 17, 100000])
def test_reductions_match_double_precision(rng, n):
    x, y = data(rng, n), data(rng, n)
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    # Any summation order is within n * eps of the sum of magnitudes.
    bound = (n + 1) * EPS
    assert abs(keltra.sdot(x, y) - x64 @ y64) <= bound * np.abs(x64 * y64).sum()
    assert abs(keltra.sasum(x) - np.abs(x64).sum()) <= bound * np.abs(x64).sum()
    assert abs(keltra.snrm2(x) - np.sqrt(x64 @ x64)) <= bound * np.sqrt(x64 @ x64)


def test_small_known_values():
    assert keltra.sdot([1, 2, 3], [1, 2, 3]) == 14
    assert keltra.snrm2([3, 4]) == 5
    assert keltra.sasum([-1, 2]) == 3


def test_inputs_of_other_types_and_layouts_are_converted(rng):
    x = rng.standard_normal(64)             # float64
    y = rng.standard_normal(128)[::2]       # strided
    expected = keltra.sdot(x.astype(np.float32), np.ascontiguousarray(y, np.float32))
    assert keltra.sdot(x, y) == expected
    assert keltra.sdot(list(x), tuple(y)) == expected
    assert keltra.sasum(np.arange(4, dtype=np.int16)) == 6


def test_in_place_updates(rng):
    x, y = data(rng, 1000), data(rng, 1000)
    y0 = y.copy()
    assert keltra.saxpy(0.5, x, y) is y
    np.testing.assert_allclose(y, y0 + np.float32(0.5) * x, rtol=0, atol=2 * EPS * (np.abs(y0) + np.abs(x)).max())
    assert keltra.sscal(-2, y) is y
    np.testing.assert_array_equal(y, -2 * (y0 + np.float32(0.5) * x).astype(np.float32))


@pytest.mark.parametrize("n,max_lag", [(3, 2), (100, 10), (50, 60), (1, 0)])
def test_cor_matches_direct_sums(rng, n, max_lag):
    x, y = data(rng, n), data(rng, n)
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    expected = [x64[:n - lag] @ y64[lag:] if lag < n else 0.0 for lag in range(max_lag + 1)]
    scale = [np.abs(x64[:n - lag] * y64[lag:]).sum() if lag < n else 0.0 for lag in range(max_lag + 1)]
    r = keltra.cor(x, y, max_lag)
    assert r.dtype == np.float32 and r.shape == (max_lag + 1,)
    assert np.all(np.abs(r - expected) <= (n + 1) * EPS * np.asarray(scale))


def test_cor_known_values_and_negative_lag():
    np.testing.assert_array_equal(keltra.cor([1, 2, 3], [1, 2, 3], 2), [14, 8, 3])
    assert keltra.cor([1, 2, 3], [1, 2, 3], -1).shape == (0,)


def test_thread_count_round_trip():
    before = keltra.get_num_threads()
    try:
        keltra.set_num_threads(1)
        assert keltra.get_num_threads() == 1
    finally:
        keltra.set_num_threads(before)
    assert keltra.get_num_procs() >= 1


f32 = np.zeros(4, np.float32)


@pytest.mark.parametrize("call,error", [
    (lambda: keltra.sdot(np.zeros(4, complex), f32), TypeError),
    (lambda: keltra.sdot(["a", "b", "c", "d"], f32), TypeError),
    (lambda: keltra.sdot(np.zeros((2, 2), np.float32), f32), ValueError),
    (lambda: keltra.sdot(f32, np.zeros(5, np.float32)), ValueError),
    (lambda: keltra.sasum(3.0), ValueError),
    (lambda: keltra.saxpy(1, f32, np.zeros(4)), TypeError),               # float64 target
    (lambda: keltra.saxpy(1, f32, [0, 0, 0, 0]), TypeError),              # not an array
    (lambda: keltra.saxpy(1, f32, np.zeros(8, np.float32)[::2]), ValueError),
    (lambda: keltra.saxpy(1, f32, np.zeros(5, np.float32)), ValueError),
    (lambda: keltra.saxpy(1j, f32, np.zeros(4, np.float32)), TypeError),
    (lambda: keltra.sscal(2, np.frombuffer(bytes(16), np.float32)), ValueError),  # read-only
    (lambda: keltra.cor(f32, f32, 1.5), TypeError),
    (lambda: keltra.set_num_threads(0), ValueError),
    (lambda: keltra.set_num_threads(2 ** 31), ValueError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_partly_overlapping_in_place_target_is_refused():
    buf = np.zeros(9, np.float32)
    with pytest.raises(ValueError, match="overlaps"):
        keltra.saxpy(1, buf[1:], buf[:-1])
    keltra.saxpy(1, buf, buf)   # the same array is fine: y = 2 y
