"""Streaming convolution with long filters: keltra_conv, one engine per
channel, and keltra_convm for a matrix of filters."""

from typing import Optional

import numpy as np

from . import _arrays
from ._binding import check_status, ffi, has, lib, require
from ._engine import Engine, create_error, create_many, run_channels

MIN_BLOCK, MAX_BLOCK, DEFAULT_BLOCK = 16, 65536, 64
CONVM_MAX_CHANNELS = 64


def _block_argument(block):
    block = _arrays.count(block, "block", 0)
    if block & (block - 1):
        raise ValueError(f"block must be 0 or a power of two, got {block}")
    return block


def _why_refused(block):
    if block and not MIN_BLOCK <= block <= MAX_BLOCK:
        return f"block={block} is outside {MIN_BLOCK} .. {MAX_BLOCK} (or 0 for the default)"
    return None


def _memory(n, block, filters=1):
    # keltra/conv.h: about 16 n + 48 * largest partition bytes per filter.
    return filters * (16 * n + 48 * MAX_BLOCK)


class Convolver(Engine):
    """Streaming FIR filtering with long filters and no added delay.

    y[t] = sum_k coef[k] * x[t - k] over everything fed since creation or
    reset(): process() takes arrays of any length, one sample included, and
    returns their outputs at once. Equivalent to
    ``scipy.signal.oaconvolve(x, coef)[:len(x)]`` on the concatenated
    input, computed in float32 (within about 1e-6 of the output RMS).

    Parameters
    ----------
    coef : array_like of float, shape (n,), (channels, n) or (outputs, inputs, n)
        The filter. One-dimensional: one filter (for every channel when
        ``channels`` is given). Two-dimensional: one filter per channel,
        row c for channel c. Three-dimensional: a matrix of filters,
        ``coef[o, i]`` from input channel i to output channel o; output o
        is the sum over i of input i filtered by ``coef[o, i]``.
        Converted to float32 and copied.
    block : int, optional
        The engine's smallest partition, a power of two from 16 to 65536,
        or 0 (default) for the library's choice (64). Samples that do not
        complete a whole block handed over in one call cost about ``block``
        multiply-adds each; whole blocks a few FFTs. Use the chunk size
        when chunks are always that large.
    channels : int, optional
        With a one-dimensional ``coef``, the number of channels the same
        filter is applied to; signals then have shape (channels, samples).
        Implied by a two- or three-dimensional ``coef``.

    Attributes
    ----------
    n : int
        Taps per filter.
    block : int
        The block asked for.
    channels : int or None
        Input channels (None: one-dimensional signals).
    outputs : int or None
        Output channels (differs from ``channels`` for a matrix).
    coefficients : numpy.ndarray
        A read-only float32 copy of the filter(s), shaped as given.
    position : int
        Samples processed since creation or reset().

    Notes
    -----
    Per-channel filters run one ``keltra_conv`` engine per channel, in
    parallel on the package's thread pool for large calls. A matrix runs
    on ``keltra_convm`` (which transforms each input once for all
    outputs) when the library has it and the matrix has at most 64 inputs
    and outputs, else on one engine per pair of channels. The interpreter lock is released during the
    library's calls; calls on one object are serialised by a lock.

    Examples
    --------
    >>> import numpy as np, keltra
    >>> h = np.random.default_rng(1).standard_normal(100000).astype(np.float32)
    >>> with keltra.Convolver(h) as conv:
    ...     y1 = conv.process(np.ones(1000, np.float32))   # any chunk sizes;
    ...     y2 = conv.process(np.ones(24, np.float32))     # state carries over
    """

    def __init__(self, coef, block: int = 0, channels: Optional[int] = None):
        require("keltra_conv_create")
        a = np.asarray(coef)
        if a.dtype.kind not in "fiu":
            raise TypeError(f"coef must hold real numbers, got dtype {a.dtype}")
        if a.ndim not in (1, 2, 3):
            raise ValueError(f"coef must have 1, 2 or 3 dimensions, got shape {a.shape}")
        c = np.ascontiguousarray(a, dtype=np.float32)
        if c.shape[-1] == 0 or c.size == 0:
            raise ValueError(f"coef must hold at least one coefficient per filter, got shape {c.shape}")
        block = _block_argument(block)
        channels = _arrays.channels_argument(channels)
        if c.ndim > 1 and channels is not None and channels != c.shape[-2 if c.ndim == 2 else 1]:
            raise ValueError(f"channels={channels} disagrees with coef of shape {c.shape}")
        n = c.shape[-1]
        self._matrix = c.ndim == 3
        # The matrix engine shares each input's spectra between outputs; it
        # takes up to CONVM_MAX_CHANNELS a side. Per-channel filters gain
        # nothing from it (a diagonal matrix shares nothing, and one engine
        # runs on one thread), so they run one engine per channel, in
        # parallel.
        self._convm = (self._matrix and has("keltra_convm_create")
                       and max(c.shape[0], c.shape[1]) <= CONVM_MAX_CHANNELS)
        if c.ndim == 1:
            inputs = outputs = channels
            filters = [c] * (channels or 1)
        elif c.ndim == 2:
            inputs = outputs = c.shape[0]
            filters = list(c)
        else:
            outputs, inputs = c.shape[0], c.shape[1]
            filters = [c[o, i] for o in range(outputs) for i in range(inputs)]
        data = _arrays.pointer(c)
        if self._convm:
            handles, code = create_many(
                lambda: lib.keltra_convm_create(data, n, inputs, outputs, block), 1,
                lib.keltra_convm_destroy)
            destroy, call = lib.keltra_convm_destroy, "keltra_convm_create"
        else:
            pointers = iter([_arrays.pointer(f) for f in filters])
            handles, code = create_many(
                lambda: lib.keltra_conv_create(next(pointers), n, block), len(filters),
                lib.keltra_conv_destroy)
            destroy, call = lib.keltra_conv_destroy, "keltra_conv_create"
        if handles is None:
            raise create_error(f"{call}(n={n}, block={block})", code, _why_refused(block),
                               _memory(n, block, len(filters)), "keltra/conv.h")
        super().__init__(handles, destroy)
        c.setflags(write=False)
        self._coef = c
        self._n, self._block = n, block
        self._inputs, self._outputs = inputs, outputs
        self._position = 0

    @property
    def n(self) -> int:
        """Taps per filter."""
        return self._n

    @property
    def block(self) -> int:
        """The block asked for at creation (0: the library's choice)."""
        return self._block

    @property
    def channels(self) -> Optional[int]:
        """Input channels, or None for one-dimensional signals."""
        return self._inputs

    @property
    def outputs(self) -> Optional[int]:
        """Output channels, or None for one-dimensional signals."""
        return self._outputs

    @property
    def coefficients(self) -> np.ndarray:
        """The filters (read-only float32), shaped as given at creation."""
        return self._coef

    @property
    def position(self) -> int:
        """Samples processed since creation or the last reset()."""
        return self._position

    def process(self, x, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Filters the next samples and returns their outputs.

        Parameters
        ----------
        x : array_like of float, shape (samples,) or (channels, samples)
            The next input samples (converted to float32 if need be).
        out : numpy.ndarray of float32, optional
            Receives the outputs: contiguous, of shape (samples,) or
            (outputs, samples). It may be ``x`` itself (in place), except
            for a matrix of filters.

        Returns
        -------
        numpy.ndarray of float32
            The outputs, ``out`` if it was given.
        """
        if self._inputs is None:          # the common case, kept short
            x = _arrays.as_input(x, "x")
            length = x.shape[0]
            x_data = _arrays.pointer(x)
            out, out_data = _arrays.output(out, length, (x_data, "x"))
            with self._lock:
                status = lib.keltra_conv_process(x_data, out_data, length, self._open_handle())
                self._position += length
            if status:
                check_status(status, "keltra_conv_process")
            return out
        x = _arrays.as_signal(x, "x", self._inputs)
        length = x.shape[-1]
        x_data = _arrays.pointer(x)
        shape = (self._outputs, length)
        out, out_data = _arrays.output(out, shape, (x_data, "x", x.size),
                                       same_allowed=not self._matrix)
        with self._lock:
            handles = self._open_handles()
            if self._convm:
                ins = ffi.new("float *[]", _arrays.rows(x_data, self._inputs, length))
                outs = ffi.new("float *[]", _arrays.rows(out_data, self._outputs, length))
                status = lib.keltra_convm_process(ins, outs, length, handles[0])
                check_status(status, "keltra_convm_process", always=True)
            elif self._matrix:
                self._process_pairs(x_data, out, length, handles)
            else:
                ins = _arrays.rows(x_data, self._inputs, length)
                outs = _arrays.rows(out_data, self._outputs, length)
                run_channels([self._task(ins[c], outs[c], length, handles[c])
                              for c in range(self._inputs)], length)
            self._position += length
        return out

    @staticmethod
    def _task(x_row, out_row, length, handle):
        def task():
            check_status(lib.keltra_conv_process(x_row, out_row, length, handle),
                         "keltra_conv_process")
        return task

    def _process_pairs(self, x_data, out, length, handles):
        """A matrix without keltra_convm: one engine per (output, input)
        pair, each output the sum of its row's engines."""
        ins = _arrays.rows(x_data, self._inputs, length)

        def output_task(o):
            def task():
                scratch = np.empty(length, np.float32)
                s = _arrays.pointer(scratch)
                out[o] = 0
                for i in range(self._inputs):
                    status = lib.keltra_conv_process(ins[i], s, length,
                                                     handles[o * self._inputs + i])
                    check_status(status, "keltra_conv_process")
                    out[o] += scratch
            return task
        run_channels([output_task(o) for o in range(self._outputs)], length)

    def reset(self) -> None:
        """Forgets all input: the next sample is filtered as the first."""
        with self._lock:
            handles = self._open_handles()
            for h in handles:
                (lib.keltra_convm_reset if self._convm else lib.keltra_conv_reset)(h)
            self._position = 0

    def __repr__(self):
        if self.closed:
            return "keltra.Convolver(closed)"
        shape = "" if self._inputs is None else f", channels={self._inputs}"
        if self._matrix:
            shape = f", inputs={self._inputs}, outputs={self._outputs}"
        return f"keltra.Convolver(n={self._n}, block={self._block}{shape})"
