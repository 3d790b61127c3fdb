"""keltra convolve against a double-precision reference (SciPy), for every
channel rule, block boundary, output format and level option."""

import numpy as np
import pytest
from scipy import signal

from conftest import decaying, noise, read_wav, run, write_wav

RATE = 48000

# The matrix rules, written out independently of the tool: for an input of
# `inputs` and an impulse response of `filters` channels, the list of
# (input channel, output channel, impulse-response channel).
TRUE_STEREO = [(0, 0, 0), (0, 1, 1), (1, 0, 2), (1, 1, 3)]  # L->L, L->R, R->L, R->R


def paths_for(inputs, filters):
    if filters == 1:
        return [(c, c, 0) for c in range(inputs)]
    if filters == inputs:
        return [(c, c, c) for c in range(inputs)]
    if inputs == 1:
        return [(0, c, c) for c in range(filters)]
    assert (inputs, filters) == (2, 4)
    return TRUE_STEREO


def reference(x, h, tail=True):
    paths = paths_for(x.shape[1], h.shape[1])
    outputs = 1 + max(o for _, o, _ in paths)
    frames = x.shape[0] + h.shape[0] - 1
    y = np.zeros((frames, outputs))
    for i, o, f in paths:
        y[:, o] += signal.fftconvolve(x[:, i].astype(np.float64), h[:, f].astype(np.float64))
    return y if tail else y[: x.shape[0]]


def assert_close(got, want, tolerance):
    assert got.shape == want.shape
    rms = np.sqrt(np.mean(want ** 2))
    error = np.max(np.abs(got - want))
    assert error <= tolerance * rms, f"max error {error:.3g} = {error / rms:.3g} of the output rms"


# The engines' sums run in float: within about 1e-6 of the output rms.
FLOAT_TOLERANCE = 1e-5

# name, input channels, impulse-response channels, input frames, taps, options
CASES = [
    ("mono_ir_on_mono", 1, 1, 70001, 3000, []),
    ("mono_ir_on_every_stereo_channel", 2, 1, 70001, 3000, []),
    ("stereo_ir_per_channel_longer_than_a_block", 2, 2, 70001, 40000, []),
    ("true_stereo", 2, 4, 50000, 5000, []),
    ("true_stereo_longer_than_a_block", 2, 4, 70001, 40000, []),
    ("mono_input_stereo_ir_gives_stereo", 1, 2, 40000, 2000, []),
    ("multichannel_per_channel", 3, 3, 30000, 1000, []),
    ("mono_input_to_more_outputs_than_one_engine_has", 1, 66, 5000, 300, []),
    ("input_ends_on_a_block_boundary", 1, 1, 65536, 100, []),
    ("input_shorter_than_the_ir", 1, 1, 1000, 50000, []),
    ("one_tap", 2, 1, 40000, 1, []),
    ("no_tail", 2, 2, 70001, 3000, ["--no-tail"]),
    ("tail_spelled_out", 2, 2, 20000, 3000, ["--tail"]),
]


@pytest.mark.parametrize("name,inputs,filters,frames,taps,options", CASES,
                         ids=[c[0] for c in CASES])
def test_matches_double_precision_reference(tool, tmp_path, name, inputs, filters, frames,
                                            taps, options):
    rng = np.random.default_rng(len(name))
    x = noise(rng, frames, inputs)
    h = decaying(rng, taps, filters, decay=max(1.0, taps / 5))
    write_wav(tmp_path / "in.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", RATE, h)
    result = run(tool, "convolve", *options, tmp_path / "in.wav", tmp_path / "ir.wav",
                 tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    rate, y, dtype = read_wav(tmp_path / "out.wav")
    assert rate == RATE and dtype == np.float32
    assert_close(y, reference(x, h, tail="--no-tail" not in options), FLOAT_TOLERANCE)


def test_pcm16_input_gives_pcm16_output(tool, tmp_path):
    rng = np.random.default_rng(7)
    x = (rng.standard_normal((30000, 2)) * 2000).astype(np.int16)
    h = decaying(rng, 2000, 2, decay=300, level=0.1)
    write_wav(tmp_path / "in.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", RATE, h)
    result = run(tool, "convolve", tmp_path / "in.wav", tmp_path / "ir.wav", tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    _, y, dtype = read_wav(tmp_path / "out.wav")
    assert dtype == np.int16
    want = reference(x.astype(np.float64) / 2 ** 15, h)
    # Rounding to 16 bits, and libsndfile's 32767 for full scale on writing.
    assert np.max(np.abs(y - want)) <= 2.0 / 2 ** 15


# options; the peak they must give (None: not normalised); the gain in dB
LEVELS = [
    ("normalize", ["--normalize"], 1.0, 0.0),
    ("normalize_then_gain", ["--normalize", "--gain", "-6"], 1.0, -6.0),
    ("gain", ["--gain", "-6"], None, -6.0),
    ("gain_pcm24", ["--gain=3.5", "--format", "pcm24"], None, 3.5),
]


@pytest.mark.parametrize("name,options,peak,gain_db", LEVELS, ids=[c[0] for c in LEVELS])
def test_levels_and_formats(tool, tmp_path, name, options, peak, gain_db):
    rng = np.random.default_rng(11)
    x = noise(rng, 50000, 2)
    h = decaying(rng, 4000, 1, decay=800, level=0.02)
    write_wav(tmp_path / "in.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", RATE, h)
    result = run(tool, "convolve", *options, tmp_path / "in.wav", tmp_path / "ir.wav",
                 tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    _, y, dtype = read_wav(tmp_path / "out.wav")
    want = reference(x, h)
    if peak is not None:
        want *= peak / np.max(np.abs(want))
    want *= 10 ** (gain_db / 20)
    if peak is not None:
        assert abs(np.max(np.abs(y)) - np.max(np.abs(want))) <= 1e-6 * np.max(np.abs(want))
    if "pcm24" in options:
        assert dtype == np.int32
        assert np.max(np.abs(y - want)) <= FLOAT_TOLERANCE * np.sqrt(np.mean(want ** 2)) + 2.0 ** -22
    else:
        assert_close(y, want, FLOAT_TOLERANCE)


def test_integer_output_clips_and_says_so(tool, tmp_path):
    rng = np.random.default_rng(3)
    x = noise(rng, 20000, 1, level=0.5)
    write_wav(tmp_path / "in.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", RATE, np.array([[1.0]], dtype=np.float32))
    result = run(tool, "convolve", "--gain", "20", "--format", "pcm16", tmp_path / "in.wav",
                 tmp_path / "ir.wav", tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    assert "clipped" in result.stderr and result.stderr.count("\n") == 1
    _, y, _ = read_wav(tmp_path / "out.wav")
    over = np.abs(x[:, 0] * 10.0) > 1.0
    assert over.any()
    # Saturated at full scale with the sign kept, never wrapped around.
    np.testing.assert_array_less(0.999, np.abs(y[over, 0]))
    np.testing.assert_array_equal(np.sign(y[over, 0]), np.sign(x[over, 0]))


def test_output_may_replace_the_input(tool, tmp_path):
    rng = np.random.default_rng(5)
    x = noise(rng, 40000, 1)
    h = decaying(rng, 500, 1, decay=100)
    write_wav(tmp_path / "sound.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", RATE, h)
    result = run(tool, "convolve", tmp_path / "sound.wav", tmp_path / "ir.wav", tmp_path / "sound.wav")
    assert result.returncode == 0, result.stderr
    _, y, _ = read_wav(tmp_path / "sound.wav")
    assert_close(y, reference(x, h), FLOAT_TOLERANCE)
