"""Long adaptive filters learnt in the frequency domain: keltra_fdaf."""

import numpy as np

from . import _arrays
from ._binding import ffi, lib, require
from ._engine import Engine, create_error


class AdaptiveFilter(Engine):
    """An n-tap adaptive FIR filter that learns, one block at a time, to make
    its output y from the input x approach the desired signal d.

    Within a block, y[t] = sum_k w[k] * x[t - k] with the weights w as they
    stood after the previous block (causal: y[t] depends on x up to t only);
    after each block the weights move against the error d - y with a
    normalised step (its range is the library's, see keltra/fdaf.h; 0.05
    suits long filters, larger steps learn faster and settle less
    closely). The weights start at zero.
    """

    def __init__(self, n, block=1024, step=0.05):
        require("keltra_fdaf_create")
        n = _arrays.count(n, "n", 1)
        block = _arrays.count(block, "block", 1)
        # The library owns the step's range and refuses (EINVAL) what lies outside.
        step = _arrays.real(step, "step")
        handle = lib.keltra_fdaf_create(n, block, step)
        if handle == ffi.NULL:
            raise create_error(f"keltra_fdaf_create(n={n}, block={block}, step={step})", ffi.errno)
        super().__init__(handle, lib.keltra_fdaf_destroy)
        self._n = n
        self._block = block
        self._step = step

    @property
    def n(self):
        return self._n

    @property
    def block(self):
        return self._block

    @property
    def step(self):
        return self._step

    def process(self, x, d, out=None):
        """Filters x, learns from d - y, and returns y.

        x and d have the same length, a whole number of blocks (pad the end
        of a stream with zeros: by causality that changes no earlier output).
        out, if given, is a contiguous float32 array of that length that
        receives y (it may be x or d itself).
        """
        x = _arrays.as_input(x, "x")
        d = _arrays.as_input(d, "d")
        length = x.shape[0]
        _arrays.check_length(d, length, "d")
        if length % self._block:
            raise ValueError(f"x and d must hold a whole number of blocks of {self._block} "
                             f"samples, got {length}")
        x_data, d_data = _arrays.pointer(x), _arrays.pointer(d)
        out, out_data = _arrays.output(out, length, (x_data, "x"), (d_data, "d"))
        with self._lock:
            status = lib.keltra_fdaf_process(x_data, d_data, out_data, length, self._open_handle())
        if status != 0:
            raise create_error("keltra_fdaf_process", ffi.errno)
        return out

    @property
    def coefficients(self):
        """The n learnt taps as a new float32 array: coef[k] weights x[t - k]."""
        coef = np.empty(self._n, dtype=np.float32)
        with self._lock:
            lib.keltra_fdaf_coefficients(_arrays.pointer(coef), self._open_handle())
        return coef

    def reset(self):
        """Weights back to zero and the input history forgotten."""
        with self._lock:
            lib.keltra_fdaf_reset(self._open_handle())

    def __repr__(self):
        state = "closed" if self.closed else f"n={self._n}, block={self._block}, step={self._step}"
        return f"keltra.AdaptiveFilter({state})"
