"""What the two engine wrappers share: ownership of a C handle.

The handle is destroyed by close(), by the end of a with block, or when the
object is collected. A lock serialises the calls on one engine, which the C
engines require, so a wrapper shared between threads is safe (and a close()
from another thread never frees the engine under a running call).
"""

import errno
import os
import threading

from ._binding import ffi


class Engine:
    def __init__(self, handle, destroy):
        self._handle = ffi.gc(handle, destroy)
        self._lock = threading.Lock()

    def _open_handle(self):
        """The handle; call with the lock held."""
        if self._handle is None:
            raise ValueError(f"operation on a closed {type(self).__name__}")
        return self._handle

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        """Frees the engine; later calls raise ValueError. Closing twice is harmless."""
        with self._lock:
            if self._handle is not None:
                ffi.release(self._handle)
                self._handle = None

    def __enter__(self):
        with self._lock:
            self._open_handle()
        return self

    def __exit__(self, *exc):
        self.close()

    def __reduce__(self):
        # A copy would share the handle and free it twice.
        raise TypeError(f"a {type(self).__name__} cannot be copied or pickled")


def create_error(what, errno_value):
    """The exception for a NULL from a create function."""
    message = f"{what} failed: {os.strerror(errno_value)} (the header documents the accepted values)"
    if errno_value == errno.ENOMEM:
        return MemoryError(message)
    return ValueError(message)
