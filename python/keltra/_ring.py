"""The streaming kernels over the doubled sample ring, as an object that owns
the ring and its position."""

import numpy as np

from . import _arrays
from ._binding import ffi, lib


class Ring:
    """The input history of an n-tap filter: keltra_fir, keltra_lms and
    friends on a ring of 2 n float32 samples that this object owns.

    Coefficient k weights the sample pushed k pushes ago (k = 0: newest).
    Each call handles one sample; filter() loops over an array.
    """

    def __init__(self, n):
        self._n = _arrays.count(n, "n", 1)
        self._ring = np.zeros(2 * self._n, dtype=np.float32)
        self._ring_ptr = _arrays.writable_pointer(self._ring)
        self._pos = ffi.new("sample_count *")

    @property
    def n(self):
        return self._n

    @property
    def pos(self):
        """The slot the next sample goes to, 0 .. n-1."""
        return self._pos[0]

    def reset(self):
        """Back to the start: all samples zero, position 0."""
        self._ring[:] = 0
        self._pos[0] = 0

    def window(self):
        """A copy of the n newest samples, newest first."""
        p = (self._pos[0] + 1) % self._n
        return self._ring[p:p + self._n].copy()

    def _coef(self, coef):
        c = _arrays.as_input(coef, "coef")
        _arrays.check_length(c, self._n, "coef")
        return c

    def push(self, x):
        """Pushes one sample without filtering."""
        lib.keltra_put_lms_buf(_arrays.real(x, "x"), self._ring_ptr, self._n, self._pos)

    def fir(self, x, coef):
        """Pushes one sample and returns sum(coef[k] * sample pushed k pushes ago)."""
        x = _arrays.real(x, "x")
        c = self._coef(coef)
        return lib.keltra_fir(x, self._ring_ptr, _arrays.pointer(c), self._n, self._pos)

    def filter(self, x, coef):
        """keltra_fir on each sample of x in turn; returns the outputs as float32."""
        x = _arrays.as_input(x, "x")
        c = _arrays.pointer(self._coef(coef))
        fir, ring, n, pos = lib.keltra_fir, self._ring_ptr, self._n, self._pos
        return np.fromiter((fir(float(s), ring, c, n, pos) for s in x),
                           dtype=np.float32, count=x.shape[0])

    def sample(self, k):
        """The sample pushed k pushes ago, 0 <= k < n."""
        k = _arrays.count(k, "k", 0)
        if k >= self._n:
            raise IndexError(f"k must be below n = {self._n}, got {k}")
        return lib.keltra_get_fir_lms_buf(self._ring_ptr, k, self._n, self._pos[0])

    def lms(self, coef, step):
        """coef[k] += step * (sample pushed k pushes ago), in place.

        coef must be a contiguous float32 array of n; returns it. For the LMS
        rule pass step = mu * (d - y).
        """
        step = _arrays.real(step, "step")
        _arrays.as_output(coef, "coef")
        _arrays.check_length(coef, self._n, "coef")
        lib.keltra_lms(_arrays.writable_pointer(coef), step,
                       self._ring_ptr, self._n, self._pos[0])
        return coef

    def __repr__(self):
        return f"keltra.Ring(n={self._n}, pos={self.pos})"
