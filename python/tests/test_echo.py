"""keltra.EchoCanceller: a room's echo behind a bulk delay cancelled, the
delay found and the path learnt, the output's latency and alignment, streaming in any chunks,
reset, and the arguments refused."""

import math

import numpy as np
import pytest
from scipy import signal

import keltra
from conftest import needs_aec

pytestmark = needs_aec

RATE = 16000


def delayed_room(rng, delay, seconds=8, room=1200):
    """White far end through a bulk delay and a decaying room, with noise
    60 dB below the echo; the path is delayed_room.path."""
    frames = RATE * seconds
    far = rng.standard_normal(frames) * 0.1
    path = np.zeros(delay + room)
    path[delay:] = rng.standard_normal(room) * np.exp(-np.arange(room) / 200.0) * 0.3
    echo = signal.lfilter(path, [1.0], far)
    near = echo + rng.standard_normal(frames) * np.sqrt(np.mean(echo ** 2)) * 1e-3
    delayed_room.path = path
    return far.astype(np.float32), near.astype(np.float32)


def in_chunks(aec, far, near, sizes):
    """The stream cut into calls of the given sizes, cycled."""
    outs, at, i = [], 0, 0
    while at < len(far):
        n = sizes[i % len(sizes)]
        outs.append(aec.process(far[at:at + n], near[at:at + n]))
        at += n
        i += 1
    return np.concatenate(outs)


@pytest.mark.parametrize("delay_ms", [40, 180])
def test_cancels_an_echo_behind_a_bulk_delay(rng, delay_ms):
    delay = delay_ms * RATE // 1000
    far, near = delayed_room(rng, delay)
    with keltra.EchoCanceller(RATE, tail=1600, max_delay=RATE * 300 // 1000) as aec:
        out = in_chunks(aec, far, near, [1, 777, 4096, 0, 160])
        assert out.dtype == np.float32 and out.shape == near.shape
        lag = aec.latency
        last = slice(-2 * RATE, None)
        erle = 10 * np.log10(np.sum(near[-2 * RATE - lag:-lag].astype(np.float64) ** 2) /
                             np.sum(out[last].astype(np.float64) ** 2))
        assert erle > 30
        assert abs(aec.delay - delay) <= RATE / 1000        # within 1 ms
        assert abs(aec.drift) < 20
        assert aec.erle > 10
        # The path learnt is the room's at its delay, high-passed as the
        # microphone is: for a white far end the residual echo's share is
        # the path's relative error squared, so the error is within the
        # output's ERLE (with a margin of 2).
        path = aec.path()
        max_delay = RATE * 300 // 1000
        assert path.dtype == np.float32
        assert path.shape == (max_delay + 1600 + RATE * 4 // 1000 + RATE * 50 // 1000,)
        truth = np.zeros(len(path))
        truth[:len(delayed_room.path)] = delayed_room.path
        truth = signal.sosfilt(signal.butter(2, 80, "highpass", fs=RATE, output="sos"), truth)
        error = np.linalg.norm(path - truth) / np.linalg.norm(truth)
        assert error < 2 * 10 ** (-erle / 20), f"{error:.3g} against ERLE {erle:.1f} dB"
        np.testing.assert_array_equal(path[:delay - RATE * 5 // 1000], 0)
    # A filter of the room alone, searching no delay, misses the echo.
    with keltra.EchoCanceller(RATE, tail=800) as aec:
        out = aec.process(far, near)
        assert math.isnan(aec.delay)
    assert np.sum(out[last].astype(np.float64) ** 2) > 0.1 * np.sum(near[last].astype(np.float64) ** 2)


# rate, block: the power of two at or above rate / 64
LATENCIES = [(8000, 128), (16000, 256), (44100, 1024), (48000, 1024), (96000, 2048)]


@pytest.mark.parametrize("suppress", [False, True], ids=["linear", "suppress"])
@pytest.mark.parametrize("rate,block", LATENCIES, ids=[f"{r}Hz" for r, _ in LATENCIES])
def test_output_lags_the_microphone_by_the_latency(rng, rate, block, suppress):
    # Near-end sound alone: the output is the microphone high-passed,
    # `latency` samples late, and silence before it.
    near = signal.lfilter([1.0], [1.0, -0.9], rng.standard_normal(rate // 2)).astype(np.float32)
    with keltra.EchoCanceller(rate, tail=rate // 10, suppress=suppress) as aec:
        lag = aec.latency
        assert lag == (2 if suppress else 1) * block
        out = aec.process(np.zeros_like(near), near)
    # Before it, nothing: exact zeros, suppression or not.
    np.testing.assert_array_equal(out[:lag], 0)
    high_passed = signal.sosfilt(signal.butter(2, 80, "highpass", fs=rate, output="sos"),
                                 near.astype(np.float64))
    want = high_passed[:len(near) - lag]
    got = out[lag:].astype(np.float64)
    assert np.sum((got - want) ** 2) < 1e-3 * np.sum(want ** 2)


def test_chunks_reset_and_non_finite_samples(rng):
    far, near = delayed_room(rng, 100, seconds=3)
    with keltra.EchoCanceller(RATE, tail=1000, max_delay=800, suppress=True) as aec:
        whole = aec.process(far, near)
        aec.reset()
        assert math.isnan(aec.delay) and aec.erle == 0
        np.testing.assert_array_equal(in_chunks(aec, far, near, [3, 1000, 257]), whole)
        # Float64 and lists are taken as float32.
        aec.reset()
        np.testing.assert_array_equal(aec.process(far.astype(np.float64), near.tolist()), whole)
        # A NaN or infinity is a dropped sample: every output stays finite.
        bad_far, bad_near = far.copy(), near.copy()
        bad_far[5000], bad_near[7000:7010] = np.nan, np.inf
        assert np.isfinite(aec.process(bad_far, bad_near)).all()
        assert aec.process([], []).shape == (0,)


BAD_ARGUMENTS = [
    ("rate_too_low", dict(rate=7999, tail=100), ValueError, "rate=7999 must lie in 8000 .. 96000"),
    ("rate_too_high", dict(rate=96001, tail=100), ValueError, "rate=96001 must lie in"),
    ("tail_zero", dict(rate=RATE, tail=0), ValueError, "tail"),
    ("tail_past_a_minute", dict(rate=RATE, tail=60 * RATE + 1), ValueError, "1 .. 60 * rate"),
    ("max_delay_negative", dict(rate=RATE, tail=100, max_delay=-1), ValueError, "max_delay"),
    ("max_delay_past_10_s", dict(rate=RATE, tail=100, max_delay=10 * RATE + 1), ValueError,
     "0 .. 10 * rate"),
    ("rate_not_an_integer", dict(rate=16000.5, tail=100), TypeError, "rate must be an integer"),
]


@pytest.mark.parametrize("name,kwargs,error,message", BAD_ARGUMENTS, ids=[b[0] for b in BAD_ARGUMENTS])
def test_bad_arguments(name, kwargs, error, message):
    with pytest.raises(error, match=message.replace("*", r"\*").replace(".", r"\.")):
        keltra.EchoCanceller(**kwargs)


def test_bad_signals_and_closed():
    aec = keltra.EchoCanceller(RATE, tail=100)
    with pytest.raises(ValueError, match="near has shape"):
        aec.process(np.zeros(10, np.float32), np.zeros(11, np.float32))
    with pytest.raises(ValueError):
        aec.process(np.zeros((2, 10), np.float32), np.zeros((2, 10), np.float32))
    with pytest.raises(TypeError, match="real numbers"):
        aec.process(np.zeros(10, np.complex64), np.zeros(10, np.float32))
    assert "max_delay=0" in repr(aec)
    aec.close()
    assert aec.closed and repr(aec) == "keltra.EchoCanceller(closed)"
    for call in (lambda: aec.process([0.0], [0.0]), lambda: aec.latency, aec.reset):
        with pytest.raises(ValueError, match="closed EchoCanceller"):
            call()
