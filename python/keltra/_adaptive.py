"""Adaptive FIR filters: keltra_fdaf (learning in the frequency domain, a
block at a time) and keltra_elms (the exact sample-by-sample LMS), with one
engine per channel for multichannel signals."""

import math
from typing import Optional

import numpy as np

from . import _arrays
from ._binding import check_status, lib, require
from ._engine import Engine, create_error, create_many, run_channels

FDAF_MAX_BLOCK = 2 ** 29

# The default step of keltra_fdaf for each job, the same in the
# echo canceller keltra_aec (its linear filter's step) and here.
# Echo cancellation: the step is a cap that the engine's learning-rate
# control lowers by itself under double talk and noise, so a large cap
# follows a changing echo path quickly.
ECHO_STEP = 0.5
# System identification on a steady, noisy measurement: a small step
# settles closest to the system (the misadjustment grows with the step).
IDENTIFY_STEP = 0.05
STEPS = {"echo": ECHO_STEP, "identify": IDENTIFY_STEP}
ELMS_MAX_N = 2 ** 40
ELMS_MAX_THREADS = 256


def _fdaf_memory(n, block):
    """keltra/fdaf.h: about 16 s (P + 1) + 32 block bytes, P = ceil(n / block)
    partitions, s = block + 1 rounded up to a multiple of 16."""
    partitions = -(-n // block)
    s = -(-(block + 1) // 16) * 16
    return 16 * s * (partitions + 1) + 32 * block


class _Adaptive(Engine):
    """What the adaptive filters share: process, coefficients, the controls."""

    _prefix = ""            # "keltra_fdaf" or "keltra_elms"
    _out_may_be_input = True

    def _setup(self, n, channels, step):
        self._n, self._channels, self._step = n, channels, step

    @property
    def n(self) -> int:
        """Taps per filter."""
        return self._n

    @property
    def channels(self) -> Optional[int]:
        """Channels, or None for one-dimensional signals."""
        return self._channels

    @property
    def step(self) -> float:
        """The step in use, as the library received it (float32)."""
        return self._step

    def _check_process(self, x, d, out):
        x = _arrays.as_signal(x, "x", self._channels)
        d = _arrays.as_signal(d, "d", self._channels)
        _arrays.check_same_shape(d, x.shape, "d")
        x_data, d_data = _arrays.pointer(x), _arrays.pointer(d)
        out, out_data = _arrays.output(out, x.shape, (x_data, "x"), (d_data, "d"),
                                       same_allowed=self._out_may_be_input)
        return x.shape[-1], x_data, d_data, out, out_data

    def _run(self, process, x_data, d_data, out_data, length, always):
        """process on every channel's engine."""
        name = f"{self._prefix}_process"
        handles = self._open_handles()
        if self._channels is None:
            check_status(process(x_data, d_data, out_data, length, handles[0]), name, always)
            return
        xs, ds, ys = (_arrays.rows(p, self._channels, length) for p in (x_data, d_data, out_data))

        def task(c):
            return lambda: check_status(process(xs[c], ds[c], ys[c], length, handles[c]),
                                        name, always)
        run_channels([task(c) for c in range(self._channels)], length)

    @property
    def coefficients(self) -> np.ndarray:
        """The learnt taps as a new float32 array of shape (n,), or
        (channels, n): ``coef[k]`` weights ``x[t - k]``."""
        shape = (self._n,) if self._channels is None else (self._channels, self._n)
        coef = np.empty(shape, dtype=np.float32)
        rows = _arrays.rows(_arrays.pointer(coef), self._channels or 1, self._n)
        function = getattr(lib, f"{self._prefix}_coefficients")
        with self._lock:
            for row, h in zip(rows, self._open_handles()):
                check_status(function(row, h), f"{self._prefix}_coefficients")
        return coef

    def set_coefficients(self, coef) -> None:
        """Loads taps into the filter, e.g. a filter saved earlier.

        Parameters
        ----------
        coef : array_like of float, shape (n,) or (channels, n)
            The taps, ``coef[k]`` weighting ``x[t - k]``; a one-dimensional
            array is loaded into every channel. The input history is kept.

        Raises
        ------
        RuntimeError
            The loaded library has no such control (older than it).
        """
        name = f"{self._prefix}_set_coefficients"
        require(name)
        c = np.asarray(coef)
        if c.dtype.kind not in "fiu":
            raise TypeError(f"coef must hold real numbers, got dtype {c.dtype}")
        expected = (self._n,) if self._channels is None else (self._channels, self._n)
        if c.shape != expected and c.shape != (self._n,):
            raise ValueError(f"coef has shape {c.shape}, expected {expected}")
        c = np.ascontiguousarray(np.broadcast_to(c, expected), dtype=np.float32)
        if not np.isfinite(c).all():
            raise ValueError("coef must be finite")
        rows = _arrays.rows(_arrays.pointer(c), self._channels or 1, self._n)
        function = getattr(lib, name)
        with self._lock:
            for row, h in zip(rows, self._open_handles()):
                check_status(function(h, row), name, always=True)

    def _set_step_on_all(self, call):
        """call(handle) on every engine; a refusal by the first changes nothing."""
        with self._lock:
            for i, h in enumerate(self._open_handles()):
                status = call(h)
                if status != 0:
                    return i
        return None

    def reset(self) -> None:
        """Weights back to zero and the input history forgotten (the step is kept)."""
        function = getattr(lib, f"{self._prefix}_reset")
        with self._lock:
            for h in self._open_handles():
                function(h)


class AdaptiveFilter(_Adaptive):
    """An adaptive FIR filter of n taps that learns in the frequency domain,
    one block at a time (``keltra_fdaf``).

    Within a block, ``y[t] = sum_k w[k] * x[t - k]`` with the weights w as
    they stood after the previous block (causal: y[t] depends on x up to t
    only); after each block the weights move against the error ``d - y``
    with a normalised step. The weights start at zero.

    Parameters
    ----------
    n : int
        Taps, at least 1.
    block : int, optional
        Samples per block, 1 to 2**29 (default 1024); a power of two
        transforms fastest. Every call takes a whole number of blocks.
    step : float, optional
        Normalised step, 0 < step < 1; larger steps learn faster and settle
        less closely. See keltra/fdaf.h. Default: the job's, below.
    channels : int, optional
        Independent channels, one engine each; signals then have shape
        (channels, samples).
    job : {'identify', 'echo'}, optional
        What the filter is for, which names its default step:
        'identify' (default), system identification,
        ``keltra.IDENTIFY_STEP`` (0.05); 'echo', echo cancellation,
        ``keltra.ECHO_STEP`` (0.5, the step of ``keltra_aec``'s linear filter).
        An explicit ``step`` overrides it.

    Raises
    ------
    ValueError
        An argument out of range, named with the rule it breaks, or an
        unknown job.
    MemoryError
        The engine's memory (about ``16 (n + block)`` bytes per channel,
        see keltra/fdaf.h) could not be allocated.

    Examples
    --------
    >>> import numpy as np, keltra
    >>> from scipy import signal
    >>> rng = np.random.default_rng(0)
    >>> system = rng.standard_normal(300) * np.exp(-np.arange(300) / 60)
    >>> u = rng.standard_normal(256 * 100)
    >>> with keltra.AdaptiveFilter(300, block=256, step=0.5) as f:
    ...     y = f.process(u, signal.lfilter(system, [1.0], u))
    ...     err = np.linalg.norm(f.coefficients - system) / np.linalg.norm(system)
    """

    _prefix = "keltra_fdaf"

    def __init__(self, n: int, block: int = 1024, step: Optional[float] = None,
                 channels: Optional[int] = None, *, job: str = "identify"):
        require("keltra_fdaf_create")
        if job not in STEPS:
            raise ValueError(f"job must be one of {', '.join(STEPS)}, got {job!r}")
        if step is None:
            step = STEPS[job]
        n = _arrays.count(n, "n", 1)
        block = _arrays.count(block, "block", 1)
        step = _arrays.real(step, "step")
        channels = _arrays.channels_argument(channels)
        # The library owns the ranges; the rules are consulted only to say
        # why it refused.
        handles, code = create_many(lambda: lib.keltra_fdaf_create(n, block, step),
                                    channels or 1, lib.keltra_fdaf_destroy)
        if handles is None:
            why = (f"block={block} is above {FDAF_MAX_BLOCK}" if block > FDAF_MAX_BLOCK else
                   _arrays.float32_violation("step", step, lambda s: 0 < s < 1,
                                             "the step must lie in 0 < step < 1"))
            raise create_error(f"keltra_fdaf_create(n={n}, block={block}, step={step!r})", code,
                               why, _fdaf_memory(n, block) * (channels or 1), "keltra/fdaf.h")
        super().__init__(handles, lib.keltra_fdaf_destroy)
        self._setup(n, channels, _arrays.as_float32(step))
        self._block = block

    @property
    def block(self) -> int:
        """Samples per block."""
        return self._block

    def process(self, x, d, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Filters x, learns from ``d - y``, and returns y.

        Parameters
        ----------
        x, d : array_like of float, shape (samples,) or (channels, samples)
            Input and desired signal, of the same shape; samples a whole
            number of blocks (pad the end of a stream with zeros: by
            causality that changes no earlier output; freeze learning with
            ``set_step(0)`` for the padded block when the coefficients
            matter, or its made-up desired samples teach the filter).
        out : numpy.ndarray of float32, optional
            Receives y: contiguous, of the shape of x; it may be x or d
            itself.

        Returns
        -------
        numpy.ndarray of float32
            The outputs y, ``out`` if it was given.
        """
        length, x_data, d_data, out, out_data = self._check_process(x, d, out)
        if length % self._block:
            raise ValueError(f"x and d must hold a whole number of blocks of {self._block} "
                             f"samples, got {length}")
        with self._lock:
            self._run(lib.keltra_fdaf_process, x_data, d_data, out_data, length, always=True)
        return out

    def set_step(self, step: float) -> None:
        """Changes the step; 0 freezes adaptation.

        Parameters
        ----------
        step : float
            0 <= step < 1.
        """
        require("keltra_fdaf_set_step")
        step = _arrays.real(step, "step")
        failed = self._set_step_on_all(lambda h: lib.keltra_fdaf_set_step(h, step))
        if failed is not None:
            why = _arrays.float32_violation("step", step, lambda s: 0 <= s < 1,
                                            "the step must lie in 0 <= step < 1")
            raise ValueError(f"keltra_fdaf_set_step(step={step!r}): "
                             f"{why or 'refused (EINVAL); keltra/fdaf.h lists the accepted values'}")
        self._step = _arrays.as_float32(step)

    def __repr__(self):
        if self.closed:
            return "keltra.AdaptiveFilter(closed)"
        channels = "" if self._channels is None else f", channels={self._channels}"
        return f"keltra.AdaptiveFilter(n={self._n}, block={self._block}, step={self._step}{channels})"


class ExactLMS(_Adaptive):
    """The exact sample-by-sample LMS adaptive filter, fast (``keltra_elms``).

    For every sample t, in order::

        y[t] = sum_k w[k] * x[t - k]
        e[t] = d[t] - y[t]
        w[k] += mu[t] * e[t] * x[t - k]

    with the weights starting at zero; ``mu[t] = step`` (plain LMS), or
    with ``normalized=True`` ``step / (delta + |x|^2)``, the energy of the
    n newest inputs and a regularisation the library derives from the
    input level (NLMS). There is no block delay: a call of one sample
    returns the output of that sample.

    Parameters
    ----------
    n : int
        Taps, 1 to 2**40.
    step : float
        Plain LMS: the step mu, finite; it must suit the input's power
        (about 0.3 / (n * power) is safe). NLMS: 0 < step < 2 is stable,
        0 freezes adaptation.
    threads : int, optional
        The engine's team: 0 (default) lets the library choose (one
        thread per core, at most one per 8192 taps), 1 runs in the
        caller's thread, up to 256 as given. With ``channels``, 0 means 1
        per channel: the channels run in parallel instead.
    normalized : bool, optional
        NLMS instead of plain LMS (needs a library with
        ``keltra_elms_set_step``).
    channels : int, optional
        Independent channels, one engine each; signals then have shape
        (channels, samples).

    Raises
    ------
    ValueError
        An argument out of range, named with the rule it breaks.
    MemoryError
        The engine's memory (about ``8 n`` bytes) could not be allocated.
    RuntimeError
        The team's threads could not be started, or NLMS was asked of a
        library without it.

    Examples
    --------
    >>> import numpy as np, keltra
    >>> rng = np.random.default_rng(0)
    >>> x = rng.standard_normal(20000)
    >>> d = np.convolve(x, [0.5, -0.3, 0.1])[:len(x)]
    >>> with keltra.ExactLMS(8, 0.01, threads=1) as f:
    ...     y = f.process(x, d)
    ...     w = f.coefficients          # close to 0.5, -0.3, 0.1, 0, ...
    """

    _prefix = "keltra_elms"
    _out_may_be_input = False

    def __init__(self, n: int, step: float, threads: int = 0, normalized: bool = False,
                 channels: Optional[int] = None):
        require("keltra_elms_create")
        n = _arrays.count(n, "n", 1)
        step = _arrays.real(step, "step")
        threads = _arrays.count(threads, "threads", 0, _arrays.INT32_MAX, "a thread count")
        normalized = bool(normalized)
        channels = _arrays.channels_argument(channels)
        if normalized:
            require("keltra_elms_set_step")
        if channels is not None and threads == 0:
            threads = 1
        mu = 0.0 if normalized else step
        call = f"keltra_elms_create(n={n}, mu={mu!r}, threads={threads})"
        handles, code = create_many(lambda: lib.keltra_elms_create(n, mu, threads),
                                    channels or 1, lib.keltra_elms_destroy)
        if handles is None:
            why = (f"n={n} is above 2**40" if n > ELMS_MAX_N else
                   f"threads={threads} is above {ELMS_MAX_THREADS}" if threads > ELMS_MAX_THREADS
                   else _arrays.float32_violation("step", mu, math.isfinite,
                                                  "the step must be finite"))
            raise create_error(call, code, why, (8 * n + 4 * 65552) * (channels or 1),
                               "keltra/elms.h")
        super().__init__(handles, lib.keltra_elms_destroy)
        self._threads = threads
        self._setup(n, channels, _arrays.as_float32(mu))
        self._normalized = False
        if normalized:
            try:
                self.set_step(step, True)
            except BaseException:
                self.close()
                raise

    @property
    def threads(self) -> int:
        """The team size asked for, per channel (0: the library's choice)."""
        return self._threads

    @property
    def normalized(self) -> bool:
        """Whether the filter runs NLMS."""
        return self._normalized

    def process(self, x, d, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Filters x sample by sample, learning from ``d - y``; returns y.

        Parameters
        ----------
        x, d : array_like of float, shape (samples,) or (channels, samples)
            Input and desired signal, of the same shape, any length.
        out : numpy.ndarray of float32, optional
            Receives y: contiguous, of the shape of x, and not x or d (the
            engine reads them while it writes y).

        Returns
        -------
        numpy.ndarray of float32
            The outputs y, ``out`` if it was given.
        """
        length, x_data, d_data, out, out_data = self._check_process(x, d, out)
        with self._lock:
            self._run(lib.keltra_elms_process, x_data, d_data, out_data, length, always=False)
        return out

    def set_step(self, step: float, normalized: Optional[bool] = None) -> None:
        """Changes the step, and the mode when ``normalized`` is given.

        Parameters
        ----------
        step : float
            Plain LMS: mu, finite. NLMS: 0 <= step < 2 (0 freezes).
        normalized : bool, optional
            True for NLMS, False for plain LMS; None keeps the mode.
        """
        require("keltra_elms_set_step")
        step = _arrays.real(step, "step")
        mode = self._normalized if normalized is None else bool(normalized)
        failed = self._set_step_on_all(lambda h: lib.keltra_elms_set_step(h, step, int(mode)))
        if failed is not None:
            why = (_arrays.float32_violation("step", step, lambda s: 0 <= s < 2,
                                             "an NLMS step must lie in 0 <= step < 2")
                   if mode else
                   _arrays.float32_violation("step", step, math.isfinite, "the step must be finite"))
            raise ValueError(f"keltra_elms_set_step(step={step!r}, normalized={int(mode)}): "
                             f"{why or 'refused (EINVAL); keltra/elms.h lists the accepted values'}")
        self._step, self._normalized = _arrays.as_float32(step), mode

    def __repr__(self):
        if self.closed:
            return "keltra.ExactLMS(closed)"
        channels = "" if self._channels is None else f", channels={self._channels}"
        return (f"keltra.ExactLMS(n={self._n}, step={self._step}, threads={self._threads}, "
                f"normalized={self._normalized}{channels})")
