"""keltra.dask: chunked convolution equal to the one-machine keltra.convolve
for any chunking, and adaptive filters mapped over channels, on Dask's
threads and on a cluster of two worker processes."""

import os

import numpy as np
import pytest

import keltra
from conftest import needs_conv, needs_elms, needs_fdaf

da = pytest.importorskip("dask.array", reason="Dask is not installed (Debian: python3-dask)")
import keltra.dask  # noqa: E402


def assert_close(y, expected):
    assert y.shape == expected.shape and y.dtype == expected.dtype
    if expected.size == 0:
        return
    assert np.max(np.abs(y - expected)) <= 1e-5 * np.sqrt(np.mean(np.abs(expected) ** 2))


@needs_conv
@pytest.mark.parametrize("chunks", [(3, 30000), (2, 7001), ((3,), (2500, 2600, 24900)), (1, 1000), (3, 37)])
@pytest.mark.parametrize("mode", ["full", "same", "valid"])
def test_convolve_any_chunking_equals_one_machine(rng, chunks, mode):
    x = rng.standard_normal((3, 30000)).astype(np.float32)
    h = rng.standard_normal(2500).astype(np.float32)
    y = keltra.dask.convolve(da.from_array(x, chunks=chunks), h, mode)
    assert isinstance(y, da.Array)
    assert_close(y.compute(scheduler="threads"), keltra.convolve(x, h, mode))


@needs_conv
def test_convolve_along_another_axis_with_a_filter_per_signal(rng):
    x = rng.standard_normal((3, 4000, 4))
    h = rng.standard_normal((3, 300, 1))                 # one filter per first index
    y = keltra.dask.convolve(da.from_array(x, chunks=(2, 999, 3)), h, "same", axis=1)
    assert_close(y.compute(scheduler="threads"), keltra.convolve(x, h, "same", axis=1))
    with pytest.raises(ValueError, match="mode"):
        keltra.dask.convolve(da.from_array(x), h, "circular")


# Chunks of size 0, along the signals or along the samples, and selections
# of no signal: as keltra.convolve on the same NumPy array.
ZERO_SIZE = [
    pytest.param(lambda a: a.rechunk(((3, 0, 3), (1000,) * 3)), id="empty_chunk_of_rows"),
    pytest.param(lambda a: a.rechunk(((6,), (1000, 0, 2000))), id="empty_chunk_of_samples"),
    pytest.param(lambda a: a.rechunk(((6,), (0, 3000, 0))), id="empty_first_and_last_chunks"),
    pytest.param(lambda a: a[np.zeros(6, bool)], id="no_row_selected"),
]


@needs_conv
@pytest.mark.parametrize("shape", ZERO_SIZE)
@pytest.mark.parametrize("n", [1, 2, 300])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_convolve_zero_size_chunks(rng, shape, n, dtype):
    x = rng.standard_normal((6, 3000)).astype(dtype)
    h = rng.standard_normal(n).astype(dtype)
    xd = shape(da.from_array(x, chunks=(2, 1000)))
    for mode in ("full", "same", "valid"):
        assert_close(keltra.dask.convolve(xd, h, mode).compute(scheduler="threads"),
                     keltra.convolve(xd.compute(), h, mode))


@needs_fdaf
@needs_elms
@pytest.mark.parametrize("shape", ZERO_SIZE)
@pytest.mark.parametrize("method,kwargs", [("fdaf", dict(step=0.2, block=64)),
                                           ("elms", dict(step=0.01))])
def test_adapt_zero_size_chunks(rng, shape, method, kwargs):
    n = 16
    x = rng.standard_normal((6, 3000)).astype(np.float32)
    d = np.roll(x, 3, axis=-1)
    xd = shape(da.from_array(x, chunks=(2, 1000)))
    dd = shape(da.from_array(d, chunks=(3, 1000)))
    y, w = keltra.dask.adapt(xd, dd, n, method=method, return_coefficients=True, **kwargs)
    y, w = y.compute(scheduler="threads"), w.compute(scheduler="threads")
    # Each signal as one chunk holding all of them gives it.
    whole_y, whole_w = keltra.dask.adapt(da.from_array(xd.compute()), da.from_array(dd.compute()),
                                         n, method=method, return_coefficients=True, **kwargs)
    assert y.shape == xd.shape and w.shape == xd.shape[:-1] + (n,)
    if y.size:
        np.testing.assert_array_equal(y, whole_y.compute())
        np.testing.assert_array_equal(w, whole_w.compute())


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip(
        "distributed", reason="Dask's distributed scheduler is not installed (Debian: python3-distributed)")
    # The workers are new processes: they find the package and the library
    # through the environment, as the tests do.
    package = os.path.dirname(os.path.dirname(os.path.abspath(keltra.__file__)))
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (package, saved) if p)
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=40) as cluster, \
                distributed.Client(cluster) as c:
            yield c
    finally:
        if saved is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = saved


@needs_conv
def test_convolve_on_a_cluster_of_two_processes(client, rng):
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == 2 and os.getpid() not in pids.values()
    assert set(client.run(lambda: keltra.library_path).values()) == {keltra.library_path}
    x = rng.standard_normal((4, 40000)).astype(np.float32)
    h = rng.standard_normal(3000).astype(np.float32)
    y = client.compute(keltra.dask.convolve(da.from_array(x, chunks=(2, 9000)), h)).result()
    assert_close(y, keltra.convolve(x, h))


@needs_fdaf
@needs_elms
@pytest.mark.parametrize("method,kwargs", [("fdaf", dict(step=0.2, block=64)),
                                           ("elms", dict(step=0.01))])
def test_adaptive_filters_mapped_over_channels_on_the_cluster(client, rng, method, kwargs):
    n, samples = 32, 6000 - 17                              # not whole blocks of 64
    x = rng.standard_normal((6, samples)).astype(np.float32)
    systems = rng.standard_normal((6, n)).astype(np.float32)
    d = np.stack([np.convolve(row, s)[:samples] for row, s in zip(x, systems)]).astype(np.float32)
    y, w = keltra.dask.adapt(da.from_array(x, chunks=(2, 1000)), da.from_array(d, chunks=(3, 500)),
                             n, method=method, return_coefficients=True, **kwargs)
    y, w = client.compute([y, w], sync=True)
    assert y.shape == x.shape and w.shape == (6, n)
    for c in (0, 5):
        if method == "fdaf":
            engine = keltra.AdaptiveFilter(n, **kwargs)
            whole = samples // kwargs["block"] * kwargs["block"]
            local = engine.process(x[c, :whole], d[c, :whole])
            engine.set_step(0.0)
            tail = np.pad(x[c, whole:], (0, whole + kwargs["block"] - samples)), \
                np.pad(d[c, whole:], (0, whole + kwargs["block"] - samples))
            local = np.concatenate([local, engine.process(*tail)[:samples - whole]])
        else:
            engine = keltra.ExactLMS(n, kwargs["step"], threads=1)
            local = engine.process(x[c], d[c])
        np.testing.assert_array_equal(y[c], local)
        np.testing.assert_array_equal(w[c], engine.coefficients)
        engine.close()
    assert np.linalg.norm(w - systems) <= 0.1 * np.linalg.norm(systems)
