"""The echo canceller keltra_aec: the far end's echo removed from a
microphone signal, with the bulk delay found, clock drift followed and,
optionally, the residual echo suppressed."""

import math

import numpy as np

from . import _arrays
from ._binding import check_status, lib, require
from ._engine import Engine, create_error, create_many

# keltra/aec.h: the flag of keltra_aec_create for residual echo suppression.
AEC_SUPPRESS = 1
# keltra/aec.h: the rates, the longest tail and the longest delay it takes.
AEC_RATES = (8000, 96000)
AEC_LONGEST_TAIL_SECONDS = 60
AEC_LONGEST_DELAY_SECONDS = 10


def _block(rate):
    """The canceller's block: the power of two at or above rate / 64."""
    return 1 << max(0, math.ceil(math.log2(rate / 64)))


def _memory(rate, tail, max_delay):
    """About what keltra/aec.h says the engine takes: the linear filter's
    memory (keltra_fdaf with tail + h taps and block B), the far end's
    history, the delay search's 40 bytes per decimated lag and the
    suppressor's 60 bytes per bin (counted whether on or not)."""
    block = _block(rate)
    taps = tail + (rate * 4 // 1000 if max_delay else 0)
    partitions = -(-taps // block)
    s = -(-(block + 1) // 16) * 16
    history = 1 << math.ceil(math.log2(max_delay + 4 * block + 64 + rate // 20))
    lags = (max_delay + rate // 50) // max(1, rate // 4000) + 1024
    return 16 * s * (partitions + 1) + 32 * block + 4 * history + 40 * lags + 60 * (block + 1)


def _refusal(rate, tail, max_delay):
    """Which rule of keltra_aec_create the arguments break, or None."""
    low, high = AEC_RATES
    if not low <= rate <= high:
        return f"rate={rate} must lie in {low} .. {high} Hz"
    if not 1 <= tail <= AEC_LONGEST_TAIL_SECONDS * rate:
        return f"tail={tail} must lie in 1 .. {AEC_LONGEST_TAIL_SECONDS} * rate samples"
    if not 0 <= max_delay <= AEC_LONGEST_DELAY_SECONDS * rate:
        return f"max_delay={max_delay} must lie in 0 .. {AEC_LONGEST_DELAY_SECONDS} * rate samples"
    return None


class EchoCanceller(Engine):
    """An acoustic echo canceller (``keltra_aec``): it takes the far end
    (what the loudspeaker played) and the near end (the microphone) and
    returns the microphone with the far end's echo removed.

    Per block of B samples (the power of two at or above rate / 64), the
    microphone passes a high-pass at 80 Hz, the far end is delayed by the
    bulk delay found (when ``max_delay`` > 0) and read through a fractional
    resampler that follows clock drift, an adaptive filter of ``tail`` taps
    forms the echo estimate and subtracts it, and, with ``suppress``, the
    echo left is suppressed per frequency and comfort noise put in its
    place. See keltra/aec.h.

    Parameters
    ----------
    rate : int
        Sample rate of both signals in Hz, 8000 to 96000.
    tail : int
        The length of echo path the adaptive filter covers after the bulk
        delay, in samples (the room's reverberation, e.g. ``0.3 * rate``
        for an office), 1 to ``60 * rate``.
    max_delay : int, optional
        The largest bulk delay to search, in samples, 0 to ``10 * rate``
        (default 0: the far end is not delayed).
    suppress : bool, optional
        Suppress the residual echo and fill in comfort noise (default
        False). The output then lags by one block more.

    Raises
    ------
    ValueError
        An argument out of range, named with the rule it breaks.
    MemoryError
        The engine's memory (about ``32 tail + 4 max_delay`` bytes, see
        keltra/aec.h) could not be allocated.

    Examples
    --------
    >>> import numpy as np, keltra
    >>> from scipy import signal
    >>> rng = np.random.default_rng(0)
    >>> far = rng.standard_normal(16000 * 4).astype(np.float32) * 0.1
    >>> room = np.zeros(1600 + 800)
    >>> room[1600:] = rng.standard_normal(800) * np.exp(-np.arange(800) / 150)
    >>> near = signal.lfilter(room, [1.0], far).astype(np.float32)
    >>> with keltra.EchoCanceller(16000, tail=800, max_delay=4000) as aec:
    ...     out = aec.process(far, near)        # any chunk sizes
    ...     delay_ms = aec.delay / 16           # about 100 ms
    """

    def __init__(self, rate: int, tail: int, max_delay: int = 0, suppress: bool = False):
        require("keltra_aec_create")
        rate = _arrays.count(rate, "rate", 1)
        tail = _arrays.count(tail, "tail", 1)
        max_delay = _arrays.count(max_delay, "max_delay", 0)
        suppress = bool(suppress)
        flags = AEC_SUPPRESS if suppress else 0
        handles, code = create_many(lambda: lib.keltra_aec_create(rate, tail, max_delay, flags), 1,
                                    lib.keltra_aec_destroy)
        if handles is None:
            raise create_error(
                f"keltra_aec_create(rate={rate}, tail={tail}, max_delay={max_delay}, "
                f"suppress={suppress})", code, _refusal(rate, tail, max_delay),
                _memory(rate, tail, max_delay), "keltra/aec.h")
        super().__init__(handles, lib.keltra_aec_destroy)
        self._rate, self._tail, self._max_delay, self._suppress = rate, tail, max_delay, suppress

    @property
    def rate(self) -> int:
        """Sample rate in Hz."""
        return self._rate

    @property
    def tail(self) -> int:
        """Taps of echo path after the bulk delay."""
        return self._tail

    @property
    def max_delay(self) -> int:
        """The largest bulk delay searched, in samples."""
        return self._max_delay

    @property
    def suppress(self) -> bool:
        """Whether the residual echo is suppressed."""
        return self._suppress

    def process(self, far, near) -> np.ndarray:
        """Cancels the echo of a stretch of the streams.

        Parameters
        ----------
        far, near : array_like of float, shape (samples,)
            The far end (what the loudspeaker played) and the microphone,
            of the same length, any length (0 included); the next stretch
            of each stream: the result does not depend on how a stream is
            cut into calls.

        Returns
        -------
        numpy.ndarray of float32, shape (samples,)
            The echo-free microphone, ``latency`` samples late: ``out[t]``
            belongs to ``near[t - latency]`` and the first ``latency``
            samples of a stream are 0. To line the output up with the
            microphone, drop those and feed ``latency`` samples of zeros at
            the end.
        """
        far = _arrays.as_input(far, "far")
        near = _arrays.as_input(near, "near")
        _arrays.check_same_shape(near, far.shape, "near")
        out = np.empty(far.shape, dtype=np.float32)
        if far.size == 0:
            with self._lock:
                self._open_handle()
            return out
        far_data, near_data = _arrays.pointer(far), _arrays.pointer(near)
        out_data = _arrays.writable_pointer(out)
        with self._lock:
            check_status(lib.keltra_aec_process(far_data, near_data, out_data, far.size,
                                                self._open_handle()),
                         "keltra_aec_process", always=True)
        return out

    def _read(self, function):
        with self._lock:
            return function(self._open_handle())

    @property
    def latency(self) -> int:
        """The samples by which the output lags the microphone: one block,
        two with suppression."""
        return int(self._read(lib.keltra_aec_latency))

    @property
    def delay(self) -> float:
        """The estimated bulk delay of the echo in samples (fractional),
        NaN before it is known (with ``max_delay`` 0, only a delay up to
        20 ms is looked for)."""
        return float(self._read(lib.keltra_aec_delay))

    @property
    def drift(self) -> float:
        """The estimated drift of the microphone's clock against the far
        end's, in parts per million (positive: the microphone's runs fast)."""
        return float(self._read(lib.keltra_aec_drift))

    @property
    def erle(self) -> float:
        """A running estimate of the echo the adaptive filter removes, in
        dB, smoothed over about 2 s of blocks that hold echo; 0 before any
        echo has been heard."""
        return float(self._read(lib.keltra_aec_erle))

    def path(self) -> np.ndarray:
        """The echo path the canceller has learnt, from the far end (as
        given to :meth:`process`) to the microphone, bulk delay included:
        ``path[k]`` weights ``far[t - k]``, so that the far end convolved
        with it approximates the echo as the 80 Hz high-pass leaves it.

        Returns
        -------
        numpy.ndarray of float32, shape (length,)
            The adaptive filter's taps at the current alignment, zeros
            before it; ``length`` is ``tail`` with ``max_delay`` 0, else
            ``max_delay + tail`` + 4 ms (taps kept before the echo's onset)
            + 50 ms (room for a clock drift's slide). All zeros before
            anything is learnt. See ``keltra_aec_path`` in keltra/aec.h.
        """
        with self._lock:
            handle = self._open_handle()
            n = int(lib.keltra_aec_path_length(handle))
            out = np.empty(n, dtype=np.float32)
            check_status(lib.keltra_aec_path(_arrays.writable_pointer(out), n, handle),
                         "keltra_aec_path", always=True)
        return out

    def reset(self) -> None:
        """Back to the state just after creation: nothing learnt, nothing
        heard (rate, tail, max_delay and suppress are kept)."""
        with self._lock:
            lib.keltra_aec_reset(self._open_handle())

    def __repr__(self):
        if self.closed:
            return "keltra.EchoCanceller(closed)"
        return (f"keltra.EchoCanceller(rate={self._rate}, tail={self._tail}, "
                f"max_delay={self._max_delay}, suppress={self._suppress})")
