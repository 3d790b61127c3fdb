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


def high_passed(x, rate):
    """x through the canceller's high-pass: second-order Butterworth, 80 Hz."""
    return signal.sosfilt(signal.butter(2, 80, "highpass", fs=rate, output="sos"), x)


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


def test_length_in_taps_or_milliseconds(tool, tmp_path):
    rng = np.random.default_rng(8)
    far, mic = simulate(rng, 1, 1)
    write_wav(tmp_path / "far.wav", RATE, far)
    write_wav(tmp_path / "mic.wav", RATE, mic)
    by_taps = run(tool, "cancel-echo", "--taps", "800", tmp_path / "far.wav",
                  tmp_path / "mic.wav", tmp_path / "taps.wav")
    by_ms = run(tool, "cancel-echo", "--length-ms", "100", tmp_path / "far.wav",
                tmp_path / "mic.wav", tmp_path / "ms.wav")
    default = run(tool, "cancel-echo", tmp_path / "far.wav", tmp_path / "mic.wav",
                  tmp_path / "default.wav")
    assert by_taps.returncode == by_ms.returncode == default.returncode == 0
    _, taps, _ = read_wav(tmp_path / "taps.wav")
    _, ms, _ = read_wav(tmp_path / "ms.wav")
    _, other, _ = read_wav(tmp_path / "default.wav")
    np.testing.assert_array_equal(taps, ms)  # 100 ms at 8 kHz is 800 taps
    assert not np.array_equal(taps, other)   # the length does change the filter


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
        # would leave an error as large as the path), as the canceller's
        # high-pass leaves it.
        truth = np.zeros(1000)
        truth[: len(path)] = path
        truth = high_passed(truth, RATE)
        misalignment = np.linalg.norm(taps[:, c] - truth) / np.linalg.norm(truth)
        assert misalignment < 0.05, f"channel {c + 1}: {misalignment:.3g}"


STATS_LINE = re.compile(r"^keltra cancel-echo: channel (\d+): ERLE (\S+) dB over the whole file, "
                        r"(\S+) dB over its last quarter; within 3 dB of that after (\S+) s$")


FINDINGS_LINE = re.compile(r"^keltra cancel-echo: channel (\d+): bulk delay (?:(\S+) ms \((\S+) samples\)|not found), "
                           r"drift (\S+) ppm, running ERLE (\S+) dB$")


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
    assert len(lines) == 4, result.stderr
    for c, line in enumerate(lines[2:]):
        match = FINDINGS_LINE.match(line)
        assert match and int(match.group(1)) == c + 1, line
    converged = []
    for c, line in enumerate(lines[:2]):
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
    # A float microphone signal beyond full scale at the highest frequency,
    # which the high-pass keeps, no far end: OUT is MIC, and 16-bit samples
    # clip.
    mic = np.tile(np.float32([1.5, -1.5]), 4000)[:, None]
    write_wav(tmp_path / "far.wav", RATE, np.zeros((8000, 1), dtype=np.float32))
    write_wav(tmp_path / "mic.wav", RATE, mic)
    result = run(tool, "cancel-echo", "--format", "pcm16", tmp_path / "far.wav", tmp_path / "mic.wav",
                 tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    clipped = re.search(r"(\d+) samples beyond full scale were clipped", result.stderr)
    assert clipped and int(clipped.group(1)) > 7900, result.stderr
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


SCENE_RATE = 16000


def speech_like(rng, frames):
    """Noise coloured like voiced speech, in syllables of 0.15 to 0.4 s with
    pauses between them, at an RMS of 0.1."""
    x = signal.lfilter([1.0], [1.0, -1.3, 0.6], rng.standard_normal(frames))
    envelope = np.zeros(frames)
    t = 0
    while t < frames:
        on = int(rng.uniform(0.15, 0.4) * SCENE_RATE)
        envelope[t:t + on] = rng.uniform(0.5, 1.0)
        t += on + int(rng.uniform(0.05, 0.25) * SCENE_RATE)
    x *= signal.lfilter([0.01], [1.0, -0.99], envelope)
    return x * (0.1 / np.sqrt(np.mean(x ** 2)))


def room_scene(rng, delay_ms, seconds=10, loudspeaker=None):
    """A far end of speech-like sound, played through `loudspeaker` (a
    function of the samples; none: linear), a bulk delay and a room of
    75 ms, and heard with noise 60 dB below the echo. Returns far, mic, the
    echo path and the delay in samples."""
    frames = SCENE_RATE * seconds
    far = speech_like(rng, frames)
    delay = round(delay_ms * SCENE_RATE / 1000)
    path = np.zeros(delay + 1200)
    path[delay:] = rng.standard_normal(1200) * np.exp(-np.arange(1200) / 200.0) * 0.3
    played = far if loudspeaker is None else loudspeaker(far)
    echo = signal.lfilter(path, 1.0, played)
    mic = echo + rng.standard_normal(frames) * np.sqrt(np.mean(echo ** 2)) * 1e-3
    return far.astype(np.float32), mic.astype(np.float32), path, delay


def last_seconds_db(mic, out, seconds):
    tail = SCENE_RATE * seconds
    return 10 * np.log10(np.sum(mic[-tail:] ** 2) / np.sum(out[-tail:] ** 2))


@pytest.mark.parametrize("delay_ms", [60.0, 250.0], ids=["delay_60ms", "delay_250ms"])
def test_bulk_delay_found_and_cancelled(tool, tmp_path, delay_ms):
    rng = np.random.default_rng(int(delay_ms))
    far, mic, path, delay = room_scene(rng, delay_ms)
    write_wav(tmp_path / "far.wav", SCENE_RATE, far)
    write_wav(tmp_path / "mic.wav", SCENE_RATE, mic)
    files = [tmp_path / "far.wav", tmp_path / "mic.wav", tmp_path / "out.wav"]
    result = run(tool, "cancel-echo", "--length-ms", "100", "--max-delay", "300", "--stats",
                 "--save-filter", tmp_path / "filter.wav", *files)
    assert result.returncode == 0, result.stderr
    _, out, _ = read_wav(tmp_path / "out.wav")
    assert out.shape == (len(mic), 1)
    assert last_seconds_db(mic.astype(np.float64), out[:, 0], 3) > 35
    found = FINDINGS_LINE.match(result.stderr.splitlines()[-1])
    assert found and found.group(2) is not None, result.stderr
    assert abs(float(found.group(2)) - delay_ms) <= 1.0
    assert float(found.group(3)) == pytest.approx(float(found.group(2)) * SCENE_RATE / 1000, abs=0.06)
    # The saved path is the canceller's: it spans the delay searched, the
    # room, the 4 ms kept before the onset and 50 ms for a drift's slide,
    # and is the scene's at its delay (read before the silence padded past
    # MIC's end, which would read as a path gone).
    _, taps, _ = read_wav(tmp_path / "filter.wav")
    assert taps.shape == (SCENE_RATE * 454 // 1000, 1)
    truth = np.zeros(len(taps))
    truth[:len(path)] = path
    truth = high_passed(truth, SCENE_RATE)
    assert np.linalg.norm(taps[:, 0] - truth) < 0.05 * np.linalg.norm(truth)
    # Without --max-delay a filter of the room alone misses the echo.
    result = run(tool, "cancel-echo", "--length-ms", "50", *files)
    assert result.returncode == 0, result.stderr
    _, out, _ = read_wav(tmp_path / "out.wav")
    assert last_seconds_db(mic.astype(np.float64), out[:, 0], 3) < 10


@pytest.mark.parametrize("options", [[], ["--suppress"], ["--max-delay", "100"]],
                         ids=["linear", "suppress", "max_delay"])
def test_output_lines_up_with_the_microphone(tool, tmp_path, options):
    # Near-end sound alone (no far end): OUT is MIC high-passed, frame for
    # frame, whatever latency the options give the canceller.
    rng = np.random.default_rng(5)
    frames = SCENE_RATE * 3
    mic = (speech_like(rng, frames) * 3)[:, None].astype(np.float32)
    mic[SCENE_RATE // 2:SCENE_RATE // 2 + 40] += 0.5  # a click to line up on
    write_wav(tmp_path / "far.wav", SCENE_RATE, np.zeros((frames, 1), dtype=np.float32))
    write_wav(tmp_path / "mic.wav", SCENE_RATE, mic)
    result = run(tool, "cancel-echo", *options, "--echo", tmp_path / "echo.wav", tmp_path / "far.wav",
                 tmp_path / "mic.wav", tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    _, out, _ = read_wav(tmp_path / "out.wav")
    _, echo, _ = read_wav(tmp_path / "echo.wav")
    assert out.shape == mic.shape
    np.testing.assert_allclose(out + echo, mic, rtol=0, atol=2.0 ** -21)
    high_passed = signal.sosfilt(signal.butter(2, 80, "highpass", fs=SCENE_RATE, output="sos"),
                                 mic[:, 0].astype(np.float64))
    lags = np.arange(-300, 301)
    inner = slice(300, frames - 300)
    score = [np.dot(out[inner, 0], np.roll(high_passed, lag)[inner]) for lag in lags]
    assert lags[int(np.argmax(score))] == 0
    # Up to the canceller's rounding, OUT is the high-passed MIC at the end too.
    assert np.sum((out[:, 0] - high_passed) ** 2) < 1e-3 * np.sum(high_passed ** 2)


def test_suppression_lowers_the_residual_echo(tool, tmp_path):
    # A loudspeaker that saturates: the linear filter leaves an echo the
    # suppressor takes down.
    rng = np.random.default_rng(3)
    far, mic, _, _ = room_scene(rng, 0.0, loudspeaker=lambda x: np.tanh(3 * x) / 3)
    write_wav(tmp_path / "far.wav", SCENE_RATE, far * 3)
    write_wav(tmp_path / "mic.wav", SCENE_RATE, mic)
    levels = {}
    for name, options in [("linear", []), ("suppress", ["--suppress"])]:
        result = run(tool, "cancel-echo", "--length-ms", "100", *options, tmp_path / "far.wav",
                     tmp_path / "mic.wav", tmp_path / f"{name}.wav")
        assert result.returncode == 0, result.stderr
        _, out, _ = read_wav(tmp_path / f"{name}.wav")
        levels[name] = last_seconds_db(mic.astype(np.float64), out[:, 0], 3)
    assert levels["suppress"] > levels["linear"] + 10, levels
