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


def as_input(x, name, ndim=1):
    """x as a contiguous float32 array of ndim dimensions (a copy if need be)."""
    if type(x) is np.ndarray and x.dtype is _FLOAT32 and x.ndim == ndim and x.flags.c_contiguous:
        return x
    a = np.asarray(x)
    if a.dtype.kind not in _REAL_KINDS:
        raise TypeError(f"{name} must hold real numbers, got dtype {a.dtype}")
    if a.ndim != ndim:
        what = "one-dimensional" if ndim == 1 else f"{ndim}-dimensional"
        raise ValueError(f"{name} must be {what}, got shape {a.shape}")
    return np.ascontiguousarray(a, dtype=np.float32)


def as_signal(x, name, channels):
    """x as a float32 signal: one-dimensional for channels None, else of
    shape (channels, samples)."""
    if channels is None:
        return as_input(x, name)
    if isinstance(x, np.ndarray) and x.ndim == 1:
        raise ValueError(f"{name} must have shape ({channels}, samples) for this engine of "
                         f"{channels} channels, got shape {x.shape}")
    a = as_input(x, name, 2)
    if a.shape[0] != channels:
        raise ValueError(f"{name} must have shape ({channels}, samples), got shape {a.shape}")
    return a


def as_output(a, name, ndim=1):
    """a itself, after checking that the library may write into it."""
    if (type(a) is np.ndarray and a.dtype is _FLOAT32 and a.ndim == ndim
            and a.flags.c_contiguous and a.flags.writeable):
        return a
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name} is written in place and must be a numpy array, "
                        f"got {type(a).__name__}")
    if a.dtype != np.float32:
        raise TypeError(f"{name} is written in place and must have dtype float32 "
                        f"(native byte order), got {a.dtype}")
    if a.ndim != ndim:
        what = "one-dimensional" if ndim == 1 else f"{ndim}-dimensional"
        raise ValueError(f"{name} must be {what}, got shape {a.shape}")
    if not a.flags.c_contiguous:
        raise ValueError(f"{name} is written in place and must be contiguous")
    if not a.flags.writeable:
        raise ValueError(f"{name} is written in place but is read-only")
    return a


def check_length(a, length, name):
    if a.shape[-1] != length:
        raise ValueError(f"{name} has {a.shape[-1]} samples, expected {length}")


def check_same_shape(a, shape, name):
    if a.shape != shape:
        raise ValueError(f"{name} has shape {a.shape}, expected {shape}")


def pointer(a):
    """The data of a checked array as a float * for the library."""
    return ffi.from_buffer("float[]", a)


def writable_pointer(a):
    return ffi.from_buffer("float[]", a, require_writable=True)


def check_no_partial_overlap(out, length, out_name, *inputs, same_allowed=True):
    """out (a pointer to length floats) may be one of the inputs (pointer,
    name[, its length]) itself when same_allowed, but must not overlap one
    otherwise."""
    for item in inputs:
        p, name = item[0], item[1]
        size = item[2] if len(item) > 2 else length
        if out == p and not same_allowed:
            raise ValueError(f"{out_name} must not be {name}: the engine reads {name} "
                             f"while it writes {out_name}")
        if out != p and out < p + size and p < out + length:
            raise ValueError(f"{out_name} overlaps {name} without being the same array")


def output(out, shape, *inputs, same_allowed=True):
    """An engine's out argument and its pointer: a new float32 array of
    shape (an int or a tuple) when out is None, otherwise out itself,
    checked like as_output, of that shape and overlapping none of the
    inputs (pointer, name) unless it is one of them (and same_allowed)."""
    if out is None:
        out = np.empty(shape, dtype=np.float32)
        return out, ffi.from_buffer("float[]", out)
    shape = (shape,) if isinstance(shape, int) else tuple(shape)
    as_output(out, "out", len(shape))
    if out.shape != shape:
        check_same_shape(out, shape, "out")
    out_data = ffi.from_buffer("float[]", out, require_writable=True)
    check_no_partial_overlap(out_data, out.size, "out", *inputs, same_allowed=same_allowed)
    return out, out_data


def rows(data, channels, length):
    """Pointers to the rows of a (channels, length) array at data."""
    return [data + i * length for i in range(channels)]


def channels_argument(channels):
    """None (one-dimensional signals) or a channel count of at least 1."""
    if channels is None:
        return None
    return count(channels, "channels", 1, INT32_MAX, "a channel count")


SAMPLE_COUNT_MAX = 2 ** 63 - 1      # sample_count is a signed 64-bit integer
INT32_MAX = 2 ** 31 - 1


def count(value, name, minimum, maximum=SAMPLE_COUNT_MAX, what="a 64-bit sample count"):
    """An integer argument in minimum .. maximum (by default, what a
    sample_count can hold), with a message naming the argument."""
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if v < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {v}")
    if v > maximum:
        raise ValueError(f"{name}={v} is too large: it must be at most {maximum} ({what})")
    return v


def real(value, name):
    """A real scalar as a Python float."""
    if isinstance(value, (complex, np.complexfloating)) or isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}") from None


def as_float32(value):
    """The float the library receives for value (C float)."""
    with np.errstate(over="ignore", under="ignore"):
        return float(np.float32(value))


def float32_violation(name, value, ok, rule):
    """Why a real argument fails the rule ok, judged on the value the
    library receives, in float32: None if it passes. A value that passes
    in Python but not once rounded to float32 is reported as such."""
    if not ok(value):
        return f"{name}={value!r}: {rule}"
    single = as_float32(value)
    if not ok(single):
        return f"{name}={value!r} rounds to {single!r} in float32, and {rule}"
    return None
