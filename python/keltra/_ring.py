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

    Parameters
    ----------
    n : int
        Taps, at least 1.

    Examples
    --------
    >>> import keltra
    >>> ring = keltra.Ring(2)
    >>> ring.fir(3.0, [2.0, 0.0])
    6.0
    """

    def __init__(self, n: int):
        self._n = _arrays.count(n, "n", 1)
        self._ring = np.zeros(2 * self._n, dtype=np.float32)
        self._ring_ptr = _arrays.writable_pointer(self._ring)
        self._pos = ffi.new("sample_count *")

    @property
    def n(self) -> int:
        """Taps."""
        return self._n

    @property
    def pos(self) -> int:
        """The slot the next sample goes to, 0 .. n-1."""
        return self._pos[0]

    def reset(self) -> None:
        """Back to the start: all samples zero, position 0."""
        self._ring[:] = 0
        self._pos[0] = 0

    def window(self) -> np.ndarray:
        """A copy of the n newest samples, newest first."""
        p = (self._pos[0] + 1) % self._n
        return self._ring[p:p + self._n].copy()

    def _coef(self, coef):
        c = _arrays.as_input(coef, "coef")
        _arrays.check_length(c, self._n, "coef")
        return c

    def push(self, x: float) -> None:
        """Pushes one sample without filtering.

        Parameters
        ----------
        x : float
        """
        lib.keltra_put_lms_buf(_arrays.real(x, "x"), self._ring_ptr, self._n, self._pos)

    def fir(self, x: float, coef) -> float:
        """Pushes one sample and returns the filter's output.

        Parameters
        ----------
        x : float
            The new sample.
        coef : array_like of float, shape (n,)

        Returns
        -------
        float
            ``sum(coef[k] * sample pushed k pushes ago)``, x included (k = 0).
        """
        x = _arrays.real(x, "x")
        c = self._coef(coef)
        return lib.keltra_fir(x, self._ring_ptr, _arrays.pointer(c), self._n, self._pos)

    def filter(self, x, coef) -> np.ndarray:
        """keltra_fir on each sample of x in turn.

        Parameters
        ----------
        x : array_like of float, shape (samples,)
        coef : array_like of float, shape (n,)

        Returns
        -------
        numpy.ndarray of float32, shape (samples,)
        """
        x = _arrays.as_input(x, "x")
        c = _arrays.pointer(self._coef(coef))
        fir, ring, n, pos = lib.keltra_fir, self._ring_ptr, self._n, self._pos
        return np.fromiter((fir(float(s), ring, c, n, pos) for s in x),
                           dtype=np.float32, count=x.shape[0])

    def sample(self, k: int) -> float:
        """The sample pushed k pushes ago.

        Parameters
        ----------
        k : int
            0 <= k < n.

        Returns
        -------
        float
        """
        k = _arrays.count(k, "k", 0)
        if k >= self._n:
            raise IndexError(f"k must be below n = {self._n}, got {k}")
        return lib.keltra_get_fir_lms_buf(self._ring_ptr, k, self._n, self._pos[0])

    def lms(self, coef: np.ndarray, step: float) -> np.ndarray:
        """``coef[k] += step * (sample pushed k pushes ago)``, in place.

        Parameters
        ----------
        coef : numpy.ndarray of float32, shape (n,)
            Contiguous and writable.
        step : float
            For the LMS rule, ``mu * (d - y)``.

        Returns
        -------
        numpy.ndarray
            coef.
        """
        step = _arrays.real(step, "step")
        _arrays.as_output(coef, "coef")
        _arrays.check_length(coef, self._n, "coef")
        lib.keltra_lms(_arrays.writable_pointer(coef), step,
                       self._ring_ptr, self._n, self._pos[0])
        return coef

    def __repr__(self):
        return f"keltra.Ring(n={self._n}, pos={self.pos})"
