"""keltra on Dask: convolution of chunked arrays, and many channels of
adaptive filtering, spread over the workers of a cluster.

    >>> import dask.array as da, numpy as np, keltra.dask
    >>> x = da.random.RandomState(0).standard_normal((4, 100000), chunks=(2, 30000))
    >>> y = keltra.dask.convolve(x, np.ones(1000) / 1000)   # lazy, like x
    >>> y.shape
    (4, 100999)

Every task runs keltra in the worker that holds its chunk, with one thread
(the workers, not the tasks, make the parallelism). The workers must be
able to import keltra: install the package where they run (pip install
./python on each machine, or a shared environment). Needs Debian's
python3-dask; a cluster of several processes or machines needs
python3-distributed.
"""

from typing import Optional

import hashlib
import itertools
import math
import threading

import numpy as np
import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from ._binding import check_status, ffi, lib
from ._adaptive import IDENTIFY_STEP
from ._convolver import MAX_BLOCK
from ._engine import create_error
from ._oneshot import (MODES, axis_argument, choose_block, convolve as _convolve, convolve_arguments,
                       mode_window)

__all__ = ["convolve", "adapt"]


class _Engine:
    """One keltra_conv engine for the filter h (float32, contiguous)."""

    def __init__(self, h, block):
        self.handle = ffi.NULL
        n = h.shape[0]
        handle = lib.keltra_conv_create(ffi.from_buffer("float[]", h), n, block)
        if handle == ffi.NULL:
            raise create_error(f"keltra_conv_create(n={n}, block={block})", ffi.errno,
                               memory=16 * n + 48 * MAX_BLOCK, header="keltra/conv.h")
        self.handle = handle

    def process(self, x, out):
        check_status(lib.keltra_conv_process(ffi.from_buffer("float[]", x),
                                             ffi.from_buffer("float[]", out), x.shape[0],
                                             self.handle), "keltra_conv_process")

    def __del__(self):
        if self.handle != ffi.NULL:
            lib.keltra_conv_destroy(self.handle)
            self.handle = ffi.NULL


# Each thread of a worker keeps the engine of the last filter it ran: the
# chunks of a convolution share their filter, so a worker transforms it
# once, not once per chunk. The engine (about 16 n bytes and a few blocks)
# stays until the thread runs another filter or ends.
_cache = threading.local()


def _engine(h, block):
    key = (hashlib.blake2b(memoryview(h)).digest(), h.shape[0], block)
    if getattr(_cache, "key", None) != key:
        _cache.key, _cache.engine = None, None      # the old engine goes first
        _cache.engine, _cache.key = _Engine(h, block), key
    else:
        lib.keltra_conv_reset(_cache.engine.handle)
    return _cache.engine


def _causal_row(x, history, h, last):
    """The convolution of one float32 row x of a chunk with the float32
    filter h, as _causal_chunk. The engine gets whole blocks only: the
    history is padded in front with zeros to whole blocks (its outputs are
    dropped), and the chunk starts on a block boundary."""
    n, length = h.shape[0], x.shape[0]
    size = length + (n - 1 if last else 0)
    block = choose_block(n, length + (0 if history is None else n - 1))
    engine = _engine(h, block)
    if history is not None and n > 1:
        before = np.zeros(-(-(n - 1) // block) * block, np.float32)
        before[before.shape[0] - (n - 1):] = history
        engine.process(before, before)
    out = np.empty(size, np.float32)
    whole = length // block * block
    if whole:
        engine.process(x[:whole], out[:whole])
    if size > whole:
        rest = np.zeros(-(-(size - whole) // block) * block, np.float32)
        rest[:length - whole] = x[whole:]
        engine.process(rest, rest)
        out[whole:] = rest[:size - whole]
    return out


def _causal_chunk(chunk, history, h, rows, last, n, out_dtype):
    """The convolution of one chunk. history holds the n - 1 samples before
    it, or is None for the first chunk (whose history is zeros), so the
    outputs are exact. rows are the chunk's (start, stop) along each axis
    but the last, to pick its filters when there is one filter per signal.
    The last chunk also gives the n - 1 outputs of the tail after the
    signal."""
    filters = h
    if h.ndim > 1:
        # One filter per signal: the rows of h that belong to this chunk.
        filters = h[tuple(slice(a, b) if h.shape[i] > 1 else slice(None)
                          for i, (a, b) in enumerate(rows))]
    size = chunk.shape[-1] + (n - 1 if last else 0)
    if out_dtype == np.float32:
        # Real single precision (all the arithmetic is): row by row on this
        # thread's engine for the filter, straight into the result.
        batch = np.broadcast_shapes(chunk.shape[:-1], filters.shape[:-1])
        rows_count = math.prod(batch)
        if rows_count == 0 or size == 0:
            # No signal, or no sample of any (a chunk of size 0): nothing
            # to compute, and reshape cannot infer a length from 0.
            return np.zeros(batch + (size,), np.float32)
        xs = np.broadcast_to(chunk, batch + chunk.shape[-1:]).reshape(rows_count, -1)
        hs = np.broadcast_to(filters, batch + (n,)).reshape(rows_count, n)
        hb = None if history is None else np.broadcast_to(
            history, batch + history.shape[-1:]).reshape(rows_count, -1)
        outputs = [_causal_row(np.ascontiguousarray(xs[r], np.float32),
                               None if hb is None else np.ascontiguousarray(hb[r], np.float32),
                               np.ascontiguousarray(hs[r], np.float32), last)
                   for r in range(xs.shape[0])]
        y = outputs[0][np.newaxis] if len(outputs) == 1 else np.stack(outputs)
        return y.reshape(batch + (size,))
    if history is None:
        # Nothing before the first chunk: the convolution starts from zeros.
        y = _convolve(chunk, filters, mode="full", workers=1)[..., :size]
    else:
        z = np.concatenate([history, chunk], axis=-1)
        y = _convolve(z, filters, mode="full", workers=1)[..., n - 1:n - 1 + size]
    return y.astype(out_dtype, copy=False)


def convolve(x, h, mode: str = "full", axis: Optional[int] = None, *, axes=None) -> da.Array:
    """Convolves a Dask array with an FIR filter along one axis, chunk by
    chunk: ``keltra.convolve`` for arrays larger than one machine.

    Each chunk is filtered with the ``n - 1`` samples of history it needs
    from the chunks before it, so the result equals ``keltra.convolve`` on
    the whole array (within single-precision rounding) whatever the
    chunking.

    Parameters
    ----------
    x : dask.array.Array or array_like
        The signals, filtered along ``axis``; any chunking.
    h : numpy.ndarray
        The filter (held in memory, sent to each worker once):
        one-dimensional, or with as many dimensions as x and a shape that
        broadcasts with x's outside ``axis`` (one filter per signal).
    mode : {'full', 'same', 'valid'}, optional
        As for ``keltra.convolve`` (SciPy's ``oaconvolve``).
    axis : int, optional
        The axis to convolve along; default the last.
    axes : int or sequence of one int, optional
        SciPy's name for ``axis``; give one of the two.

    Returns
    -------
    dask.array.Array
        The convolution, lazy, of the dtype ``keltra.convolve`` gives;
        chunked along ``axis`` as x is (chunks shorter than ``n - 1`` are
        merged first), the last chunk longer by the ``n - 1`` samples of
        the tail (before the mode's cut).

    Raises
    ------
    ValueError
        Bad mode, axis or shapes.
    TypeError
        x or h does not hold numbers, or holds longdouble; both ``axis``
        and ``axes`` given.
    """
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}, got {mode!r}")
    axis = axis_argument(axis, axes)
    x = da.asarray(x)
    h = np.asarray(h)
    dtype, axis, hm, _ = convolve_arguments(x, h, axis)
    last = axis == x.ndim - 1
    xm = x if last else da.moveaxis(x, axis, -1)
    length, n = xm.shape[-1], hm.shape[-1]
    if hm.ndim > 1 and any(a != b and a != 1 for a, b in zip(hm.shape[:-1], xm.shape[:-1])):
        raise ValueError(f"h of shape {h.shape} must match x of shape {x.shape} outside axis "
                         f"{axis} (or be 1 there)")
    if length == 0 or n == 0:
        return da.moveaxis(da.from_array(_convolve(np.zeros(xm.shape, xm.dtype), hm, mode)), -1, axis)

    # Chunks shorter than the history they need would each draw on many
    # others: merge them to at least n - 1 samples first.
    if n > 1 and min(xm.chunks[-1]) < n - 1:
        xm = xm.rechunk(xm.chunks[:-1] + (max(n - 1, max(xm.chunks[-1])),))
    starts = np.cumsum((0,) + xm.chunks[-1][:-1])
    count = len(starts)
    history = None
    if n > 1 and count > 1:
        # For each chunk after the first the n - 1 samples before it: block
        # k - 1 of history belongs to chunk k.
        history = da.concatenate([xm[..., s - (n - 1):s] for s in starts[1:]], axis=-1)
        history = history.rechunk(xm.chunks[:-1] + ((n - 1,) * (count - 1),))

    # One task per chunk, on its chunk, its history (if any) and the filter,
    # which is one piece of data in the graph: it goes to each worker once
    # rather than inside every task. The last chunk's output carries the tail.
    name = "keltra-convolve-" + tokenize(xm, hm, dtype)
    filter_key = "keltra-filter-" + tokenize(hm)
    graph = {filter_key: hm}
    bounds = [np.cumsum((0,) + c) for c in xm.chunks[:-1]]
    for index in itertools.product(*(range(len(c)) for c in xm.chunks)):
        k = index[-1]
        rows = tuple((int(b[i]), int(b[i + 1])) for b, i in zip(bounds, index[:-1]))
        before = (history.name,) + index[:-1] + (k - 1,) if history is not None and k > 0 else None
        graph[(name,) + index] = (_causal_chunk, (xm.name,) + index, before, filter_key, rows,
                                  k == count - 1, n, dtype)
    chunks = xm.chunks[:-1] + (xm.chunks[-1][:-1] + (xm.chunks[-1][-1] + n - 1,),)
    layers = HighLevelGraph.from_collections(
        name, graph, dependencies=[xm] if history is None else [xm, history])
    y = da.Array(layers, name, chunks, meta=np.empty((0,) * xm.ndim, dtype))

    start, size = mode_window(mode, length, n)
    if (start, size) != (0, y.shape[-1]):
        y = y[..., start:start + size]
    return y if last else da.moveaxis(y, -1, axis)


def _adapt_chunk(x, d, n=0, method="fdaf", step=IDENTIFY_STEP, block=1024, normalized=False,
                 with_coefficients=False):
    """Runs one adaptive filter per signal of a chunk that holds whole signals."""
    from ._adaptive import AdaptiveFilter, ExactLMS
    from ._parallel import serial
    batch, samples = x.shape[:-1], x.shape[-1]
    rows = int(np.prod(batch))
    if rows == 0:
        # A chunk of no signal (a chunk of size 0, or a selection of none):
        # no filter to run.
        return np.zeros(batch + (samples + (n if with_coefficients else 0),), np.float32)
    xr = np.ascontiguousarray(x.reshape(rows, samples), np.float32)
    dr = np.ascontiguousarray(d.reshape(rows, samples), np.float32)
    with serial():                           # the workers are the parallelism
        if method == "fdaf":
            engine = AdaptiveFilter(n, block=block, step=step, channels=rows)
            with engine:
                whole = samples // block * block
                y = np.empty((rows, samples), np.float32)
                y[:, :whole] = engine.process(xr[:, :whole], dr[:, :whole])
                if whole != samples:
                    # The last, partial block is padded with zeros for its
                    # outputs; its made-up desired samples must not teach
                    # the filter, so it runs with learning frozen.
                    pad = ((0, 0), (0, whole + block - samples))
                    engine.set_step(0.0)
                    y[:, whole:] = engine.process(np.pad(xr[:, whole:], pad),
                                                  np.pad(dr[:, whole:], pad))[:, :samples - whole]
                parts = [y, engine.coefficients] if with_coefficients else [y]
        else:
            engine = ExactLMS(n, step, threads=1, normalized=normalized, channels=rows)
            with engine:
                y = engine.process(xr, dr)
                parts = [y, engine.coefficients] if with_coefficients else [y]
    out = np.concatenate(parts, axis=-1)
    return out.reshape(batch + (out.shape[-1],))


def adapt(x, d, n: int, method: str = "fdaf", step: Optional[float] = None, block: int = 1024,
          normalized: bool = False, return_coefficients: bool = False):
    """Adaptive filtering of many independent channels, spread over the
    workers: one filter per signal, each learning to make d from x.

    Parameters
    ----------
    x, d : dask.array.Array or array_like
        Inputs and desired signals, of the same shape (..., samples); each
        signal along the last axis is one channel. The last axis is
        gathered into one chunk (a filter runs through its signal in
        order); the others keep their chunks, which are the units of work.
    n : int
        Taps per filter.
    method : {'fdaf', 'elms'}, optional
        ``keltra.AdaptiveFilter`` (default; a last partial block is padded
        with zeros and run with learning frozen, and the padding cut from
        y) or
        ``keltra.ExactLMS``.
    step : float, optional
        The filter's step (default ``keltra.IDENTIFY_STEP``, 0.05, for
        'fdaf'; ``keltra.ECHO_STEP`` for echo cancellation; required for
        'elms').
    block : int, optional
        Block of 'fdaf' (default 1024).
    normalized : bool, optional
        NLMS for 'elms'.
    return_coefficients : bool, optional
        Also return the learnt taps, shape (..., n).

    Returns
    -------
    y : dask.array.Array of float32
        The filters' outputs, of the shape of x.
    coefficients : dask.array.Array of float32
        Only with ``return_coefficients``: the taps at the end of each signal.
    """
    if method not in ("fdaf", "elms"):
        raise ValueError(f"method must be 'fdaf' or 'elms', got {method!r}")
    if step is None:
        if method == "elms":
            raise ValueError("method 'elms' needs a step")
        step = IDENTIFY_STEP
    x, d = da.asarray(x), da.asarray(d)
    if x.shape != d.shape:
        raise ValueError(f"x and d must have the same shape, got {x.shape} and {d.shape}")
    if x.ndim == 0:
        raise ValueError("x must have at least one dimension")
    whole = x.chunks[:-1] + ((x.shape[-1],),)
    x, d = x.rechunk(whole), d.rechunk(d.chunks[:-1] + ((d.shape[-1],),))
    d = d.rechunk(x.chunks)
    extra = n if return_coefficients else 0
    out = da.map_blocks(_adapt_chunk, x, d, n=n, method=method, step=step, block=block,
                        normalized=normalized, with_coefficients=return_coefficients,
                        dtype=np.float32, chunks=x.chunks[:-1] + ((x.shape[-1] + extra,),),
                        meta=np.empty((0,) * x.ndim, np.float32))
    y = out[..., :x.shape[-1]]
    if return_coefficients:
        return y, out[..., x.shape[-1]:]
    return y
