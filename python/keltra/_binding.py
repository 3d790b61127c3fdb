"""The one loaded library, shared by the modules of the package."""

import errno
import os

from . import _library

ffi, lib, library_path, library_version = _library.load()

#: Whether the process and coefficient calls return a status (libraries from
#: 1.2 on); before that they are void and their value means nothing.
status_returned = _library.version_tuple(library_version) >= _library.STATUS_SINCE


def has(function):
    """Whether the loaded library exports function (and the cdef declares it)."""
    try:
        getattr(lib, function)
        return True
    except AttributeError:
        return False


def require(function):
    """Raises a clear error if the loaded library lacks function.

    The engines and their controls arrived after the first release, and a
    build may leave an engine out, so a library without them still serves
    the rest of the package.
    """
    if not has(function):
        raise RuntimeError(
            f"the loaded library {library_path} (version {library_version or 'unknown'}) "
            f"has no {function}; it was built without this feature or is older than it")


def check_status(status, what, always=False):
    """Raises for a -1 returned by a call that reports a status.

    always: the call has returned its status in every release (otherwise the
    value is read only from libraries that return one). The wrappers check
    every argument first, so a refusal here means the library disagrees
    with those checks; the message says so.
    """
    if status != 0 and (always or status_returned):
        code = ffi.errno
        reason = os.strerror(code) if code else "no errno"
        error = ValueError if code == errno.EINVAL else RuntimeError
        raise error(f"{what} refused the call ({reason}) although its arguments passed "
                    f"the package's checks")


def exports(symbol):
    """Whether the loaded library exports symbol, declared in the cdef or not."""
    import ctypes
    try:
        getattr(ctypes.CDLL(library_path), symbol)
        return True
    except (AttributeError, OSError):
        return False
