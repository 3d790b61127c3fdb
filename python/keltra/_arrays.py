"""Argument checks done in Python before anything reaches the library.

The C functions trust their arguments, so every array is checked here:
inputs are converted to contiguous float32 (real numbers only), arrays the
library writes into must already be exactly that, since a converted copy
would silently lose the result.
"""

import operator

import numpy as np

from ._binding import ffi

_REAL_KINDS = "fiu"
# Native float32 arrays share this descriptor, so the common case is
# recognised by identity, which keeps small calls cheap.
_FLOAT32 = np.dtype(np.float32)


def as_input(x, name):
    """x as a one-dimensional contiguous float32 array (a copy if need be)."""
    if type(x) is np.ndarray and x.dtype is _FLOAT32 and x.ndim == 1 and x.flags.c_contiguous:
        return x
    a = np.asarray(x)
    if a.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must hold real numbers, got dtype {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {a.shape}")
    return np.ascontiguousarray(a, dtype=np.float32)


def as_output(a, name):
    """a itself, after checking that the library may write into it."""
    if (type(a) is np.ndarray and a.dtype is _FLOAT32 and a.ndim == 1
            and a.flags.c_contiguous and a.flags.writeable):
        return a
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name} is written in place and must be a numpy array, "
                        f"got {type(a).__name__}")
    if a.dtype != np.float32:
        raise TypeError(f"{name} is written in place and must have dtype float32 "
                        f"(native byte order), got {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {a.shape}")
    if not a.flags.c_contiguous:
        raise ValueError(f"{name} is written in place and must be contiguous")
    if not a.flags.writeable:
        raise ValueError(f"{name} is written in place but is read-only")
    return a


def check_length(a, length, name):
    if a.shape[0] != length:
        raise ValueError(f"{name} has {a.shape[0]} elements, expected {length}")


def pointer(a):
    """The data of a checked array as a float * for the library."""
    return ffi.from_buffer("float[]", a)


def writable_pointer(a):
    return ffi.from_buffer("float[]", a, require_writable=True)


def check_no_partial_overlap(out, length, out_name, *inputs):
    """out (a pointer to length floats) may be one of the inputs (pointer,
    name) itself, but must not overlap one otherwise."""
    for p, name in inputs:
        if out != p and out < p + length and p < out + length:
            raise ValueError(f"{out_name} overlaps {name} without being the same array")


def output(out, length, *inputs):
    """An engine's out argument and its pointer: a new float32 array of
    length when out is None, otherwise out itself, checked like as_output,
    of that length and overlapping none of the inputs (pointer, name) unless
    it is one of them."""
    if out is None:
        out = np.empty(length, dtype=np.float32)
        return out, pointer(out)
    as_output(out, "out")
    check_length(out, length, "out")
    out_data = writable_pointer(out)
    check_no_partial_overlap(out_data, length, "out", *inputs)
    return out, out_data


def count(value, name, minimum):
    """An integer argument, at least minimum."""
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if v < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {v}")
    return v


def real(value, name):
    """A real scalar as a Python float."""
    if isinstance(value, (complex, np.complexfloating)) or isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}") from None
