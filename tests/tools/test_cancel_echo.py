"""keltra cancel-echo on a simulated echo: a known echo path per channel,
and how far below the microphone signal the residual ends up once the
filter has learnt it."""

import re
import subprocess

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
    paths = []
    for c in range(mic_channels):
        source = padded[:, 0 if far_channels == 1 else c]
        paths.append(echo_path(rng))
        mic[:, c] = signal.lfilter(paths[-1], 1.0, source)
    mic += rng.standard_normal(mic.shape) * 1e-4
    simulate.paths = paths  # the echo paths of the last call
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


@pytest.mark.parametrize("name,far_channels,mic_channels", CASES, ids=[c[0] for c in CASES])
def test_echo_estimate_and_learnt_filter(tool, tmp_path, name, far_channels, mic_channels):
    rng = np.random.default_rng(far_channels * 10 + mic_channels)
    far, mic = simulate(rng, far_channels, mic_channels)
    paths = simulate.paths
    write_wav(tmp_path / "far.wav", RATE, far)
    write_wav(tmp_path / "mic.wav", RATE, mic)
    result = run(tool, "cancel-echo", "--taps", "1000", "--echo", tmp_path / "echo.wav",
                 "--save-filter", tmp_path / "filter.wav", tmp_path / "far.wav", tmp_path / "mic.wav",
                 tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    _, out, _ = read_wav(tmp_path / "out.wav")
    _, echo, echo_dtype = read_wav(tmp_path / "echo.wav")
    assert echo_dtype == np.float32 and echo.shape == mic.shape
    # out = mic - echo, each rounded to float once.
    np.testing.assert_allclose(out + echo, mic, rtol=0, atol=2.0 ** -22)
    rate, taps, dtype = read_wav(tmp_path / "filter.wav")
    assert rate == RATE and dtype == np.float32 and taps.shape == (1000, mic_channels)
    for c, path in enumerate(paths):
        # The learnt filter is the channel's own echo path (a crossed channel
        # would leave an error as large as the path).
        truth = np.zeros(1000)
        truth[: len(path)] = path
        misalignment = np.linalg.norm(taps[:, c] - truth) / np.linalg.norm(truth)
        assert misalignment < 0.05, f"channel {c + 1}: {misalignment:.3g}"


STATS_LINE = re.compile(r"^keltra cancel-echo: channel (\d+): ERLE (\S+) dB over the whole file, "
                        r"(\S+) dB over its last quarter; within 3 dB of that after (\S+) s$")


def stats_reference(mic, out, window):
    """The figures of --stats, from their definitions: ERLE over everything
    and over the last quarter of the 0.1-s windows, and the start of the
    first window with MIC energy at least 1/100 of the mean window's whose
    ERLE comes within 3 dB of the last quarter's."""
    windows = -(-len(mic) // window)
    m = np.array([np.sum(mic[w * window:(w + 1) * window] ** 2) for w in range(windows)])
    o = np.array([np.sum(out[w * window:(w + 1) * window] ** 2) for w in range(windows)])
    quarter = -(-windows // 4)
    whole = 10 * np.log10(m.sum() / o.sum())
    last = 10 * np.log10(m[-quarter:].sum() / o[-quarter:].sum())
    active = m >= 0.01 * m.mean()
    reached = np.nonzero(active & (10 * np.log10(m / o) >= last - 3))[0]
    return whole, last, reached[0] * window / RATE


def test_stats(tool, tmp_path):
    rng = np.random.default_rng(12)
    far, mic = simulate(rng, 2, 2)
    # Channel 2's far end starts after 3 seconds: it cannot converge before.
    far[: 3 * RATE, 1] = 0
    mic[: 3 * RATE, 1] = rng.standard_normal(3 * RATE) * 1e-4
    write_wav(tmp_path / "far.wav", RATE, far)
    write_wav(tmp_path / "mic.wav", RATE, mic)
    result = run(tool, "cancel-echo", "--stats", tmp_path / "far.wav", tmp_path / "mic.wav",
                 tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    _, out, _ = read_wav(tmp_path / "out.wav")
    lines = result.stderr.splitlines()
    assert len(lines) == 2, result.stderr
    converged = []
    for c, line in enumerate(lines):
        match = STATS_LINE.match(line)
        assert match, line
        assert int(match.group(1)) == c + 1
        whole, last, after = stats_reference(mic[:, c].astype(np.float64), out[:, c], RATE // 10)
        assert abs(float(match.group(2)) - whole) <= 0.051
        assert abs(float(match.group(3)) - last) <= 0.051
        assert float(match.group(4)) == pytest.approx(after, abs=1e-9)
        converged.append(after)
    assert converged[1] >= 3.0


def test_clipping_warning_names_only_its_own_options(tool, tmp_path):
    # A float microphone signal beyond full scale, no far end: OUT is MIC,
    # and 16-bit samples clip.
    mic = np.full((8000, 1), 1.5, dtype=np.float32)
    write_wav(tmp_path / "far.wav", RATE, np.zeros((8000, 1), dtype=np.float32))
    write_wav(tmp_path / "mic.wav", RATE, mic)
    result = run(tool, "cancel-echo", "--format", "pcm16", tmp_path / "far.wav", tmp_path / "mic.wav",
                 tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    assert "8000 samples beyond full scale were clipped" in result.stderr
    assert "--format" in result.stderr
    assert "--gain" not in result.stderr and "--normalize" not in result.stderr


def test_standard_input_and_output(tool, tmp_path):
    rng = np.random.default_rng(6)
    far, mic = simulate(rng, 1, 2)
    write_wav(tmp_path / "far.wav", RATE, far)
    write_wav(tmp_path / "mic.wav", RATE, mic)
    by_name = run(tool, "cancel-echo", tmp_path / "far.wav", tmp_path / "mic.wav", tmp_path / "out.wav")
    assert by_name.returncode == 0, by_name.stderr
    piped = subprocess.run([tool, "cancel-echo", str(tmp_path / "far.wav"), "-", "-"],
                           input=(tmp_path / "mic.wav").read_bytes(), capture_output=True, timeout=120)
    assert piped.returncode == 0, piped.stderr
    (tmp_path / "piped.wav").write_bytes(piped.stdout)
    _, want, _ = read_wav(tmp_path / "out.wav")
    _, got, _ = read_wav(tmp_path / "piped.wav")
    np.testing.assert_array_equal(got, want)
