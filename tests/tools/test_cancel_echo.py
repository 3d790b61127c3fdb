"""keltra cancel-echo on a simulated echo: a known echo path per channel,
and how far below the microphone signal the residual ends up once the
filter has learnt it."""

import numpy as np
import pytest
from scipy import signal

from conftest import read_wav, run, write_wav

RATE = 8000
SECONDS = 10


def echo_path(rng, taps=300, delay=40):
    h = np.zeros(delay + taps)
    h[delay:] = rng.standard_normal(taps) * np.exp(-np.arange(taps) / 60) * 0.5
    return h


def simulate(rng, far_channels, mic_channels, far_frames=None):
    """Far end, microphone (each channel's echo of its far channel, or of the
    one far channel, through a path of its own, plus faint noise)."""
    frames = RATE * SECONDS
    far = rng.standard_normal((far_frames or frames, far_channels)) * 0.1
    padded = np.zeros((frames, far_channels))
    padded[: min(frames, far.shape[0])] = far[:frames]
    mic = np.empty((frames, mic_channels))
    for c in range(mic_channels):
        source = padded[:, 0 if far_channels == 1 else c]
        mic[:, c] = signal.lfilter(echo_path(rng), 1.0, source)
    mic += rng.standard_normal(mic.shape) * 1e-4
    return far.astype(np.float32), mic.astype(np.float32)


def erle_db(mic, out, start):
    """Echo return loss enhancement per channel over mic[start:]."""
    return 10 * np.log10(np.mean(mic[start:] ** 2, axis=0) / np.mean(out[start:] ** 2, axis=0))


# name, far channels, mic channels
CASES = [
    ("mono", 1, 1),
    ("stereo_each_channel_its_own_path", 2, 2),
    ("mono_far_end_stereo_microphone", 1, 2),
]


@pytest.mark.parametrize("name,far_channels,mic_channels", CASES, ids=[c[0] for c in CASES])
def test_cancels_the_echo(tool, tmp_path, name, far_channels, mic_channels):
    rng = np.random.default_rng(far_channels * 10 + mic_channels)
    far, mic = simulate(rng, far_channels, mic_channels)
    write_wav(tmp_path / "far.wav", RATE, far)
    write_wav(tmp_path / "mic.wav", RATE, mic)
    result = run(tool, "cancel-echo", tmp_path / "far.wav", tmp_path / "mic.wav", tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    rate, out, dtype = read_wav(tmp_path / "out.wav")
    assert rate == RATE and dtype == np.float32 and out.shape == mic.shape
    # The learnt filter takes the echo down by more than 30 dB in the last
    # two seconds; a crossed channel would leave it all (about 0 dB).
    assert np.all(erle_db(mic.astype(np.float64), out, start=RATE * (SECONDS - 2)) > 30)


def test_far_end_shorter_than_the_microphone(tool, tmp_path):
    rng = np.random.default_rng(4)
    far, mic = simulate(rng, 1, 1, far_frames=RATE * SECONDS // 2)
    write_wav(tmp_path / "far.wav", RATE, far)
    write_wav(tmp_path / "mic.wav", RATE, mic)
    result = run(tool, "cancel-echo", tmp_path / "far.wav", tmp_path / "mic.wav", tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    _, out, _ = read_wav(tmp_path / "out.wav")
    assert out.shape == mic.shape
    half = RATE * SECONDS // 2
    assert erle_db(mic[:half].astype(np.float64), out[:half], start=half - RATE) > 30


def test_length_in_taps_or_milliseconds_and_the_options(tool, tmp_path):
    rng = np.random.default_rng(8)
    far, mic = simulate(rng, 1, 1)
    write_wav(tmp_path / "far.wav", RATE, far)
    write_wav(tmp_path / "mic.wav", RATE, mic)
    common = ["--block", "256", "--step", "0.1"]
    by_taps = run(tool, "cancel-echo", *common, "--taps", "800", tmp_path / "far.wav",
                  tmp_path / "mic.wav", tmp_path / "taps.wav")
    by_ms = run(tool, "cancel-echo", *common, "--length-ms", "100", tmp_path / "far.wav",
                tmp_path / "mic.wav", tmp_path / "ms.wav")
    default = run(tool, "cancel-echo", tmp_path / "far.wav", tmp_path / "mic.wav",
                  tmp_path / "default.wav")
    assert by_taps.returncode == by_ms.returncode == default.returncode == 0
    _, taps, _ = read_wav(tmp_path / "taps.wav")
    _, ms, _ = read_wav(tmp_path / "ms.wav")
    _, other, _ = read_wav(tmp_path / "default.wav")
    np.testing.assert_array_equal(taps, ms)  # 100 ms at 8 kHz is 800 taps
    assert not np.array_equal(taps, other)   # the options do change the filter
