"""What the engine wrappers share: ownership of C handles, one per channel
(or one for a matrix engine), and the errors of create functions.

The handles are destroyed by close(), by the end of a with block, or when
the object is collected. A lock serialises the calls on one wrapper, which
the C engines require, so a wrapper shared between threads is safe (and a
close() from another thread never frees an engine under a running call).
Channels of one call run in parallel on the package's thread pool: each
channel has its own engine, and the library's calls release the
interpreter lock.
"""

import errno
import os
import threading

from . import _parallel
from ._binding import ffi


class Engine:
    """Base of the engine wrappers: a list of C handles and a lock."""

    def __init__(self, handles, destroy):
        self._handles = [ffi.gc(h, destroy) for h in handles]
        self._lock = threading.Lock()

    def _open_handles(self):
        """The handles; call with the lock held."""
        if self._handles is None:
            raise ValueError(f"operation on a closed {type(self).__name__}")
        return self._handles

    def _open_handle(self):
        return self._open_handles()[0]

    @property
    def closed(self) -> bool:
        """Whether close() has been called."""
        return self._handles is None

    def close(self) -> None:
        """Frees the engines; later calls raise ValueError. Closing twice is harmless."""
        with self._lock:
            if self._handles is not None:
                for h in self._handles:
                    ffi.release(h)
                self._handles = None

    def __enter__(self):
        with self._lock:
            self._open_handles()
        return self

    def __exit__(self, *exc):
        self.close()

    def __reduce__(self):
        # A copy would share the handles and free them twice.
        raise TypeError(f"a {type(self).__name__} cannot be copied or pickled")


def create_many(create, count, destroy):
    """count handles from create() (which returns a handle or NULL), all or
    none: on a NULL the ones made are destroyed and (None, errno) returned."""
    handles = []
    for _ in range(count):
        h = create()
        if h == ffi.NULL:
            code = ffi.errno
            for made in handles:
                destroy(made)
            return None, code
        handles.append(h)
    return handles, 0


def run_channels(tasks, samples):
    """Runs the per-channel calls, in parallel when there is enough work."""
    _parallel.run(tasks, parallel=len(tasks) > 1 and samples >= _parallel.MIN_PARALLEL_SAMPLES)


def create_error(call, errno_value, reason=None, memory=None, header=None):
    """The exception for a NULL returned by a create function.

    call names the call and its arguments; reason, found by the wrapper
    after the refusal, says which argument broke which rule; memory is the
    engine's approximate size in bytes, per its header; header names the
    header that documents the rules.
    """
    if errno_value == errno.EINVAL:
        if reason:
            return ValueError(f"{call}: {reason}")
        return ValueError(f"{call} was refused (EINVAL) for a reason this package does not "
                          f"know; {header or 'the header'} lists the accepted values")
    if errno_value == errno.ENOMEM:
        size = f" (about {format_bytes(memory)})" if memory else ""
        return MemoryError(f"{call}: the engine's memory{size} could not be allocated")
    if errno_value == errno.EAGAIN:
        return RuntimeError(f"{call}: its worker threads could not be started "
                            f"({os.strerror(errno_value)}); ask for fewer threads")
    return OSError(errno_value, f"{call} failed: {os.strerror(errno_value)}")


def format_bytes(count):
    """1.5 GiB and the like."""
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB"):
        if count < 1024 or unit == "TiB":
            return f"{count:.0f} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1024
