"""keltra for numpy: one-shot and streaming convolution with long filters,
adaptive filtering in the frequency domain and sample by sample, echo
cancellation, the streaming ring kernels and single-precision level-1
routines of libkeltra.

    >>> import numpy as np, keltra
    >>> h = np.random.default_rng(1).standard_normal(100000).astype(np.float32)
    >>> keltra.convolve(np.ones((2, 1000), np.float32), h, mode="same").shape
    (2, 1000)
    >>> with keltra.Convolver(h) as conv:
    ...     y1 = conv.process(np.ones(1000, np.float32))   # any chunk sizes;
    ...     y2 = conv.process(np.ones(24, np.float32))     # state carries over

convolve, Convolver, AdaptiveFilter, ExactLMS and EchoCanceller are the
main entry points; keltra.dask (imported on its own) spreads convolution
and adaptive filtering over a Dask cluster. library_path names the libkeltra file in
use, library_version its version; see keltra._library for the order in
which the library is looked for (the package's own copy first).
"""

from ._version import __version__
from ._binding import library_path, library_version
from ._convolver import Convolver
from ._oneshot import convolve
from ._adaptive import ECHO_STEP, IDENTIFY_STEP, AdaptiveFilter, ExactLMS
from ._echo import EchoCanceller
from ._ring import Ring
from ._level1 import (cor, get_num_procs, get_num_threads, saxpy, sasum, sdot,
                      set_num_threads, snrm2, sscal)

__all__ = [
    "__version__", "library_path", "library_version",
    "convolve", "Convolver", "AdaptiveFilter", "ExactLMS", "EchoCanceller", "Ring", "ECHO_STEP", "IDENTIFY_STEP",
    "cor", "sdot", "sasum", "snrm2", "saxpy", "sscal",
    "get_num_procs", "get_num_threads", "set_num_threads",
]
