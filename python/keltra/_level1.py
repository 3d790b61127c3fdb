"""The level-1 routines, the cross-correlation and OpenBLAS's thread control.

Read-only arguments accept any one-dimensional array of real numbers (a
float32 copy is made when needed); arrays updated in place must be
contiguous one-dimensional float32 arrays. A copy function is not offered:
numpy.copyto does that.
"""

import numpy as np

from . import _arrays
from ._binding import lib


def _pair(x, y):
    x = _arrays.as_input(x, "x")
    y = _arrays.as_input(y, "y")
    _arrays.check_length(y, x.shape[0], "y")
    return x, y


def sdot(x, y) -> float:
    """The dot product ``sum(x[i] * y[i])`` in single precision.

    Parameters
    ----------
    x, y : array_like of float, shape (n,)
        Converted to float32 if need be.

    Returns
    -------
    float
        The sum, in OpenBLAS's order of summation.
    """
    x, y = _pair(x, y)
    return lib.keltra_sdot(x.shape[0], _arrays.pointer(x), _arrays.pointer(y))


def sasum(x) -> float:
    """``sum(abs(x[i]))`` in single precision.

    Parameters
    ----------
    x : array_like of float, shape (n,)

    Returns
    -------
    float
    """
    x = _arrays.as_input(x, "x")
    return lib.keltra_sasum(x.shape[0], _arrays.pointer(x))


def snrm2(x) -> float:
    """The Euclidean norm of x in single precision, without undue overflow.

    Parameters
    ----------
    x : array_like of float, shape (n,)

    Returns
    -------
    float
    """
    x = _arrays.as_input(x, "x")
    return lib.keltra_snrm2(x.shape[0], _arrays.pointer(x))


def saxpy(alpha: float, x, y: np.ndarray) -> np.ndarray:
    """``y += alpha * x`` in place.

    Parameters
    ----------
    alpha : float
    x : array_like of float, shape (n,)
    y : numpy.ndarray of float32, shape (n,)
        Contiguous and writable; updated in place.

    Returns
    -------
    numpy.ndarray
        y.
    """
    alpha = _arrays.real(alpha, "alpha")
    x = _arrays.as_input(x, "x")
    _arrays.as_output(y, "y")
    _arrays.check_length(y, x.shape[0], "y")
    x_data, y_data = _arrays.pointer(x), _arrays.writable_pointer(y)
    _arrays.check_no_partial_overlap(y_data, x.shape[0], "y", (x_data, "x"))
    lib.keltra_saxpy(x.shape[0], alpha, x_data, y_data)
    return y


def sscal(alpha: float, x: np.ndarray) -> np.ndarray:
    """``x *= alpha`` in place.

    Parameters
    ----------
    alpha : float
    x : numpy.ndarray of float32, shape (n,)
        Contiguous and writable; updated in place.

    Returns
    -------
    numpy.ndarray
        x.
    """
    alpha = _arrays.real(alpha, "alpha")
    _arrays.as_output(x, "x")
    lib.keltra_sscal(x.shape[0], alpha, _arrays.writable_pointer(x))
    return x


def cor(x, y, max_lag: int) -> np.ndarray:
    """The cross-correlation ``r[lag] = sum(x[i] * y[i + lag])``.

    Parameters
    ----------
    x, y : array_like of float, shape (n,)
    max_lag : int
        The largest lag; lags of n and more have no terms and give 0, a
        negative max_lag an empty array.

    Returns
    -------
    numpy.ndarray of float32, shape (max_lag + 1,)
    """
    x, y = _pair(x, y)
    max_lag = _arrays.count(max_lag, "max_lag", -(2 ** 63))
    r = np.zeros(max(max_lag + 1, 0), dtype=np.float32)
    if r.shape[0]:
        lib.keltra_cor(_arrays.pointer(x), _arrays.pointer(y),
                       _arrays.pointer(r), x.shape[0], max_lag)
    return r


def get_num_procs() -> int:
    """The number of processors OpenBLAS sees.

    Returns
    -------
    int
    """
    return lib.keltra_get_num_procs()


def get_num_threads() -> int:
    """The number of threads OpenBLAS uses inside one call (1 for a serial build).

    Returns
    -------
    int
    """
    return lib.keltra_get_num_threads()


def set_num_threads(count: int) -> None:
    """Sets OpenBLAS's threads per call, process-wide; a serial build ignores it.

    Parameters
    ----------
    count : int
        1 .. 2**31 - 1.
    """
    count = _arrays.count(count, "count", 1, _arrays.INT32_MAX, "a thread count")
    lib.keltra_set_num_threads(count)
