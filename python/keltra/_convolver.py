"""Streaming convolution with a long filter: keltra_conv."""

from . import _arrays
from ._binding import ffi, lib, require
from ._engine import Engine, create_error


class Convolver(Engine):
    """y[t] = sum_k coef[k] * x[t - k] over everything fed since creation or
    reset(), streamed: process() takes arrays of any length, one sample
    included, and adds no delay. Equivalent to
    scipy.signal.oaconvolve(x, coef)[:len(x)] on the concatenated input,
    in float32.

    block is the engine's smallest FFT partition, a power of two; 0 lets
    the library choose.
    """

    def __init__(self, coef, block=0):
        require("keltra_conv_create")
        c = _arrays.as_input(coef, "coef")
        if c.shape[0] == 0:
            raise ValueError("coef must hold at least one coefficient")
        block = _arrays.count(block, "block", 0)
        if block & (block - 1):
            raise ValueError(f"block must be 0 or a power of two, got {block}")
        handle = lib.keltra_conv_create(_arrays.pointer(c), c.shape[0], block)
        if handle == ffi.NULL:
            raise create_error(f"keltra_conv_create(n={c.shape[0]}, block={block})", ffi.errno)
        super().__init__(handle, lib.keltra_conv_destroy)
        self._n = c.shape[0]
        self._block = block

    @property
    def n(self):
        """The number of coefficients."""
        return self._n

    @property
    def block(self):
        """The block asked for at creation (0: the library's choice)."""
        return self._block

    def process(self, x, out=None):
        """Filters the next len(x) samples and returns their outputs.

        out, if given, is a contiguous float32 array of len(x) that receives
        them (it may be x itself); otherwise a new float32 array is returned.
        """
        x = _arrays.as_input(x, "x")
        length = x.shape[0]
        x_data = _arrays.pointer(x)
        out, out_data = _arrays.output(out, length, (x_data, "x"))
        with self._lock:
            lib.keltra_conv_process(x_data, out_data, length, self._open_handle())
        return out

    def reset(self):
        """Forgets all input: the next sample is filtered as the first."""
        with self._lock:
            lib.keltra_conv_reset(self._open_handle())

    def __repr__(self):
        state = "closed" if self.closed else f"n={self._n}, block={self._block}"
        return f"keltra.Convolver({state})"
