"""One-shot convolution of whole arrays, SciPy style: keltra.convolve."""

import math
from typing import Optional

import numpy as np

from . import _parallel
from ._binding import check_status, ffi, lib, require
from ._convolver import MAX_BLOCK, MIN_BLOCK
from ._engine import create_error

MODES = ("full", "same", "valid")

# A segment of one channel handed to one thread, in samples: channels
# longer than this (and than a few filter lengths) are cut into segments
# convolved in parallel and added (overlap-add).
_MIN_SEGMENT = 1 << 18


def result_dtype(x_dtype, h_dtype):
    """The dtype convolve returns for inputs of these dtypes: numpy's
    promotion of the two with float32, i.e. float32 for float32, float16,
    bool and integers of up to 16 bits; float64 for float64 and longer
    integers; complex64 / complex128 likewise for complex inputs.
    longdouble and clongdouble are refused: the arithmetic is single
    precision, and narrowing them silently would hide that."""
    for dt, name in ((x_dtype, "x"), (h_dtype, "h")):
        if dt.kind not in "biufc":
            raise TypeError(f"{name} must hold numbers, got dtype {dt}")
        if dt.kind in "fc" and dt.itemsize > (8 if dt.kind == "f" else 16):
            raise TypeError(
                f"{name} has dtype {dt}, which keltra does not take: it computes in single "
                f"precision and would return float64 at best. Convert it yourself "
                f"({name}.astype(numpy.{'float64' if dt.kind == 'f' else 'complex128'})), or use "
                f"scipy.signal.convolve for extended precision")
    promoted = np.result_type(x_dtype, h_dtype, np.float32)
    if promoted.kind == "c":
        return np.dtype(np.complex64 if promoted.itemsize <= 8 else np.complex128)
    return np.dtype(np.float32 if promoted.itemsize <= 4 else np.float64)


def axis_argument(axis, axes):
    """The one axis named by axis or by SciPy's axes (an int or a sequence
    of one int); -1 when neither is given. Both given is a TypeError, as
    an unknown keyword is in SciPy."""
    if axes is None:
        return -1 if axis is None else axis
    if axis is not None:
        raise TypeError("give the axis as axis= or as axes=, not both")
    if isinstance(axes, (str, bytes)):
        raise TypeError(f"axes must be an int or a sequence of one int, got {axes!r}")
    try:
        items = list(axes)
    except TypeError:
        return axes                      # an int (checked with the shape)
    if len(items) != 1:
        raise ValueError(f"keltra convolves along one axis: axes must name one, got {axes!r}")
    return items[0]


def convolve_arguments(x, h, axis):
    """What convolve and keltra.dask.convolve check alike, for x (a NumPy or
    Dask array) and h (a NumPy array) convolved along axis of x. Returns the
    result's dtype, the axis counted from 0, h with that axis last (a
    one-dimensional h as it is), and the shape that the signals and the
    filters broadcast to outside the axis."""
    dtype = result_dtype(x.dtype, h.dtype)
    if x.ndim == 0:
        raise ValueError("x must have at least one dimension")
    if h.ndim not in (1, x.ndim):
        raise ValueError(f"h must be one-dimensional or have as many dimensions as x "
                         f"({x.ndim}), got shape {h.shape}")
    try:
        axis = range(x.ndim)[axis]
    except (IndexError, TypeError):
        raise ValueError(f"axis={axis!r} is not an axis of x, of shape {x.shape}") from None
    hm = h if h.ndim == 1 else np.moveaxis(h, axis, -1)
    try:
        batch = np.broadcast_shapes(x.shape[:axis] + x.shape[axis + 1:], hm.shape[:-1])
    except ValueError:
        raise ValueError(f"h of shape {h.shape} does not broadcast with x of shape {x.shape} "
                         f"outside axis {axis}") from None
    return dtype, axis, hm, batch


def mode_window(mode, length, n):
    """(start, size): where the output of mode lies in the full convolution
    of length samples with n taps."""
    if mode == "full":
        return 0, length + n - 1
    if mode == "same":
        return (n - 1) // 2, length
    return min(length, n) - 1, max(length, n) - min(length, n) + 1


def choose_block(n, length):
    """The engine block for an offline convolution of length samples with n
    taps. The input is always padded to whole blocks; the block is the
    larger of the filter length and a sixth of it, each rounded up to a
    power of two, the first at most 1024; within 256 .. 8192 (16384 for
    filters of more than 2^18 taps), and no longer than the padded output
    needs.

    A block near the filter length needs fewer partitions but, for long
    filters, transforms of 2 block points that leave a core's own cache
    (the 131072-point transforms of a 100000-tap filter on a 65536 block,
    where 8192 keeps them to 16384 points, 128 KiB with their spectrum).
    Above 2^18 taps the engine would split the filter on an 8192 block
    into a level of large partitions computed in steps, slower than equal
    partitions of 16384. The blocks chosen here were the fastest, or
    within 10% of it, of the powers of two for 100 to 300000 taps and 2^16
    to 2^22 samples, on one core and with every core busy
    (perf/convolve_blocks.py); the 65536 block took 1.2 to 1.9 times as
    long for 100000 taps."""
    def power_of_two_above(v):
        return 1 << max(0, math.ceil(math.log2(max(v, 1))))
    block = max(min(power_of_two_above(n), 1024), power_of_two_above(n / 6))
    block = min(max(block, 256), 8192 if n <= 1 << 18 else 16384)
    return int(max(MIN_BLOCK, min(block, power_of_two_above(length + n - 1))))


def _padded(total, block):
    return -(-total // block) * block


def _full_real(x, h, block, buffer=None):
    """The full convolution of one float32 row x with the float32 filter h,
    as float32: keltra_conv over whole blocks (x padded with zeros). buffer,
    if given, is a float32 row of the padded length to work in (its
    contents do not matter)."""
    n, length = h.shape[0], x.shape[0]
    total = length + n - 1
    if buffer is None:
        buffer = np.empty(_padded(total, block), np.float32)
    buffer[:length] = x
    buffer[length:] = 0
    handle = lib.keltra_conv_create(ffi.from_buffer("float[]", h), n, block)
    if handle == ffi.NULL:
        raise create_error(f"keltra_conv_create(n={n}, block={block})", ffi.errno,
                           memory=16 * n + 48 * MAX_BLOCK, header="keltra/conv.h")
    try:
        data = ffi.from_buffer("float[]", buffer)
        check_status(lib.keltra_conv_process(data, data, buffer.shape[0], handle),
                     "keltra_conv_process")
    finally:
        lib.keltra_conv_destroy(handle)
    return buffer[:total]


def _full_rows(x, h, block, workers):
    """Full convolutions of the rows of x (C, L) with the rows of h (C or 1,
    n), float32, as a (C, L + n - 1) float32 array; rows, and long rows cut
    into segments, run in parallel."""
    channels, length = x.shape
    n = h.shape[1]
    total = length + n - 1
    # Segments: enough pieces to keep the workers busy, none much shorter
    # than the filter (each costs n - 1 samples of extra output).
    pieces = 1
    if workers > 1 and channels < workers:
        pieces = max(1, min(-(-workers // channels), length // max(_MIN_SEGMENT, 4 * n)))
    parallel = workers > 1 and x.size >= _parallel.MIN_PARALLEL_SAMPLES * 4
    if pieces == 1:
        # Each row is computed in place in its padded row of the result,
        # which is first touched by the thread that computes the row
        # (np.empty: numpy asks the kernel for huge pages for large arrays,
        # where np.zeros takes zeroed small pages; 8 channels of 2^22
        # samples took 6% longer on those).
        out = np.empty((channels, _padded(total, block)), np.float32)
        tasks = [lambda c=c: _full_real(x[c], h[c if h.shape[0] > 1 else 0], block, out[c])
                 for c in range(channels)]
        _parallel.run(tasks, parallel=parallel, limit=workers)
        return out[:, :total]
    out = np.zeros((channels, total), np.float32)
    size = -(-length // pieces)
    tasks, results = [], {}
    for c in range(channels):
        filt = h[c if h.shape[0] > 1 else 0]
        for start in range(0, length, size):
            def task(c=c, start=start, filt=filt):
                results[c, start] = _full_real(x[c, start:start + size], filt, block)
            tasks.append(task)
    _parallel.run(tasks, parallel=parallel, limit=workers)
    for (c, start), y in results.items():
        out[c, start:start + y.shape[0]] += y
    return out


def convolve(x, h, mode: str = "full", axis: Optional[int] = None, *,
             axes=None, workers: Optional[int] = None) -> np.ndarray:
    """Convolves x with the FIR filter h along one axis, in one call.

    The semantics of ``scipy.signal.oaconvolve(x, h, mode, axes=axis)``,
    computed by libkeltra's partitioned FFT convolution in single
    precision, on several cores. SciPy's spelling ``axes=`` is taken too.

    Parameters
    ----------
    x : array_like, N-D
        The signals, filtered along ``axis``.
    h : array_like
        The filter: one-dimensional (the same filter for every signal of
        x), or with as many dimensions as x, its shape broadcasting with
        x's outside ``axis`` (e.g. one filter per channel: h of shape
        (channels, taps) for x of shape (channels, samples)).
    mode : {'full', 'same', 'valid'}, optional
        'full' (default): all ``L + n - 1`` outputs for L samples and n
        taps. 'same': the ``L`` outputs centred on 'full', from index
        ``(n - 1) // 2``. 'valid': the ``max(L, n) - min(L, n) + 1``
        outputs that do not depend on zero padding.
    axis : int, optional
        The axis of x (and h) to convolve along; default the last.
    axes : int or sequence of one int, optional
        SciPy's name for ``axis`` (oaconvolve's ``axes``), naming one
        axis; give ``axis`` or ``axes``, not both.
    workers : int, optional
        Threads to use; default one per core the process may run on.
        Channels run in parallel, and long signals are cut into segments
        that run in parallel (overlap-add).

    Returns
    -------
    numpy.ndarray
        The convolution, of dtype ``numpy.result_type(x, h, numpy.float32)``
        narrowed to a float or complex type: float32 for float32, float16
        and integers of up to 16 bits; float64 for float64 and longer
        integers; complex64 / complex128 for complex input (real and
        imaginary parts are convolved separately). The arithmetic is always
        single precision: a float64 result agrees with a float64
        convolution to about 1e-6 of its RMS, not to float64 precision.
        For 0-d x and h, ``x * h`` (as SciPy gives), a 0-d array of that
        dtype.

    Raises
    ------
    TypeError
        x or h does not hold numbers, or is longdouble / clongdouble (see
        Notes); both ``axis`` and ``axes`` given.
    ValueError
        Bad mode or axis, ``axes`` naming more than one axis, h of another
        number of dimensions than 1 or ``x.ndim``, or shapes that do not
        broadcast.

    Notes
    -----
    The input is padded to whole engine blocks and the block is chosen
    from the filter length (about the filter length for short filters, a
    sixth of it for long ones, at most 8192 or 16384), so no sample takes
    the engine's direct, per-sample path. Cost: about ``O((L + n) log n)``
    per signal. The interpreter lock is released while the library
    computes.

    Differences from ``scipy.signal.oaconvolve``: one axis only (SciPy's
    default ``axes=None`` convolves along every axis; here the default is
    the last); h may be one-dimensional for an N-D x; the result's dtype
    follows the rule above where SciPy keeps integer and float16 inputs'
    dtype; longdouble and clongdouble inputs are refused with a
    ``TypeError`` rather than narrowed to float64 (SciPy computes them in
    extended precision); convert them with ``astype(numpy.float64)`` to
    accept single-precision arithmetic knowingly.

    A NaN or infinity at position ``p`` of a signal leaves that signal's
    full-convolution outputs before index ``p`` as they would be without
    it, and the other signals untouched; the outputs from ``p`` on may be
    non-finite over ``n`` samples and up to three of the engine's largest
    partitions more (``3 * 65536`` at most, see keltra/conv.h), not only
    the ``n`` a direct sum spoils.

    Examples
    --------
    >>> import numpy as np, keltra
    >>> x = np.random.default_rng(0).standard_normal((2, 48000)).astype(np.float32)
    >>> h = np.exp(-np.arange(4800) / 800, dtype=np.float32)
    >>> keltra.convolve(x, h).shape                  # both channels, one filter
    (2, 52799)
    >>> keltra.convolve(x, h, mode="same").dtype
    dtype('float32')
    """
    require("keltra_conv_create")
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}, got {mode!r}")
    axis = axis_argument(axis, axes)
    xa, ha = np.asarray(x), np.asarray(h)
    if xa.ndim == 0 and ha.ndim == 0:
        dtype = result_dtype(xa.dtype, ha.dtype)
        return np.asarray(xa.astype(dtype) * ha.astype(dtype), dtype)
    dtype, axis, hm, batch = convolve_arguments(xa, ha, axis)
    workers = _parallel.workers() if workers is None else max(1, int(workers))

    xm = np.moveaxis(xa, axis, -1)
    length, n = xm.shape[-1], hm.shape[-1]
    start, size = mode_window(mode, length, n)
    if length == 0 or n == 0:
        size = 0
    if size == 0 or math.prod(batch) == 0:
        return np.moveaxis(np.zeros(batch + (size,), dtype), -1, axis)

    xb = np.broadcast_to(xm, batch + (length,)).reshape(-1, length)
    if hm.ndim == 1 or all(s == 1 for s in hm.shape[:-1]):
        hb = hm.reshape(1, n)
    else:
        hb = np.broadcast_to(hm, batch + (n,)).reshape(-1, n)
    block = choose_block(n, length)

    def real_part(a):
        return np.ascontiguousarray(a.real if a.dtype.kind == "c" else a, dtype=np.float32)

    def full(xr, hr):
        return _full_rows(xr, hr, block, workers)

    if dtype.kind == "c":
        xr, hr = real_part(xb), real_part(hb)
        xi = np.ascontiguousarray(xb.imag, np.float32) if xb.dtype.kind == "c" else None
        hi = np.ascontiguousarray(hb.imag, np.float32) if hb.dtype.kind == "c" else None
        re = full(xr, hr)
        im = np.zeros_like(re)
        if hi is not None:
            im += full(xr, hi)
        if xi is not None:
            im += full(xi, hr)
            if hi is not None:
                re -= full(xi, hi)
        y = np.empty(re.shape, dtype)
        y.real, y.imag = re, im
    else:
        y = full(real_part(xb), real_part(hb))
    y = y[:, start:start + size].astype(dtype, copy=False)
    return np.moveaxis(y.reshape(batch + (size,)), -1, axis)
