"""The package's thread pool: independent channels run on it at once.

The library's calls release the interpreter lock (cffi drops it around
every foreign call), so threads give real parallelism here. The pool has
one thread per core the process may run on, is made on first use, and is
dropped in a child after fork() (its threads do not exist there).
"""

import contextlib
import os
import threading
from concurrent.futures import ThreadPoolExecutor

# Below this many samples per channel a call runs its channels in the
# caller's thread: handing work to the pool costs tens of microseconds.
MIN_PARALLEL_SAMPLES = 4096

_pool = None
_PREFIX = "keltra-pool"


def workers():
    """Threads the pool has: the cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


def pool():
    global _pool
    if _pool is None:
        _pool = ThreadPoolExecutor(max_workers=workers(), thread_name_prefix=_PREFIX)
    return _pool


def _forget_pool():
    global _pool
    _pool = None


os.register_at_fork(after_in_child=_forget_pool)


_local = threading.local()


@contextlib.contextmanager
def serial():
    """Within this block, this thread runs its tasks itself: for callers
    that are already one of many parallel workers (a Dask task)."""
    before = getattr(_local, "serial", False)
    _local.serial = True
    try:
        yield
    finally:
        _local.serial = before


def run(tasks, parallel=True, limit=None):
    """Calls every task (a function of no arguments); on the pool when
    parallel and there is more than one, at most limit (default: the
    pool's threads) at once, each thread taking the next task when it is
    done with one. The first exception is re-raised once all have
    finished. A task of the pool that runs tasks runs them itself (waiting
    on the pool from the pool could starve it)."""
    limit = workers() if limit is None else limit
    if (not parallel or len(tasks) < 2 or workers() < 2 or limit < 2
            or getattr(_local, "serial", False)
            or threading.current_thread().name.startswith(_PREFIX)):
        for task in tasks:
            task()
        return
    queue = iter(tasks)
    take = threading.Lock()

    def drain():
        # Runs tasks until none is left; an exception ends only its task.
        errors = []
        while True:
            with take:
                task = next(queue, None)
            if task is None:
                return errors
            try:
                task()
            except BaseException as error:      # re-raised by the caller
                errors.append(error)

    futures = [pool().submit(drain) for _ in range(min(limit, len(tasks)))]
    errors = [error for f in futures for error in f.result()]
    if errors:
        raise errors[0]
