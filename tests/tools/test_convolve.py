"""keltra convolve against a double-precision reference (SciPy), for every
channel rule, block boundary, output format and level option."""

import struct
import subprocess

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


def shaped(h, rate, trim=False, length_ms=None, predelay_ms=0.0):
    """The impulse response as --trim, --ir-length and --predelay shape it,
    in that order, written out independently of the tool."""
    if trim:
        h32 = h.astype(np.float32)
        threshold = np.float32(np.max(np.abs(h32))) * np.float32(10 ** (-60 / 20))
        loud = np.nonzero(np.any(np.abs(h32) > threshold, axis=1))[0]
        h = h[loud[0]: loud[-1] + 1]
    if length_ms is not None:
        h = h[: max(1, round(length_ms * rate / 1000))]
    delay = round(predelay_ms * rate / 1000)
    return np.concatenate([np.zeros((delay, h.shape[1]), h.dtype), h])


def mixed(x, wet_signal, wet):
    """wet * the convolution + (1 - wet) * the input channel each output
    continues (the one channel of a mono input)."""
    y = wet * wet_signal
    for o in range(y.shape[1]):
        y[: x.shape[0], o] += (1 - wet) * x[:, 0 if x.shape[1] == 1 else o]
    return y


def quiet_edged_ir(rng, taps, channels):
    """A decaying impulse response behind 500 frames far below its peak and
    before 2000 frames of a faint tail, both under -60 dB."""
    body = decaying(rng, taps, channels, decay=taps / 5)
    lead = (rng.standard_normal((500, channels)) * 1e-6).astype(np.float32)
    tail = (rng.standard_normal((2000, channels)) * 1e-5).astype(np.float32)
    return np.concatenate([lead, body, tail])


# name, input channels, IR channels, options, shaping (as shaped()), wet share
SHAPING = [
    ("mix_percent", 2, 1, ["--mix", "30%"], {}, 0.3),
    ("mix_mono_input_to_stereo", 1, 2, ["--mix", "0.25"], {}, 0.25),
    ("mix_true_stereo", 2, 4, ["--mix", "0.6"], {}, 0.6),
    ("dry_only", 1, 1, ["--mix", "0"], {}, 0.0),
    ("predelay", 2, 2, ["--predelay", "12.5"], {"predelay_ms": 12.5}, 1.0),
    ("trim", 2, 2, ["--trim"], {"trim": True}, 1.0),
    ("ir_length", 1, 1, ["--ir-length", "20"], {"length_ms": 20}, 1.0),
    ("every_option_no_tail", 2, 1,
     ["--trim", "--ir-length", "30", "--predelay", "5", "--mix", "50%", "--no-tail"],
     {"trim": True, "length_ms": 30, "predelay_ms": 5}, 0.5),
]


@pytest.mark.parametrize("name,inputs,filters,options,shaping,wet", SHAPING,
                         ids=[c[0] for c in SHAPING])
def test_mix_predelay_and_trimming(tool, tmp_path, name, inputs, filters, options, shaping, wet):
    rng = np.random.default_rng(len(name) + 100)
    x = noise(rng, 40000, inputs)
    h = quiet_edged_ir(rng, 3000, filters)
    write_wav(tmp_path / "in.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", RATE, h)
    result = run(tool, "convolve", *options, tmp_path / "in.wav", tmp_path / "ir.wav",
                 tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    _, y, _ = read_wav(tmp_path / "out.wav")
    want = mixed(x, reference(x, shaped(h, RATE, **shaping)), wet)
    if "--no-tail" in options:
        want = want[: x.shape[0]]
    assert_close(y, want, FLOAT_TOLERANCE)
    if wet == 0.0:
        # The dry signal alone comes out as it went in, bit for bit.
        np.testing.assert_array_equal(y[: x.shape[0]], x)


# name, the impulse response's rate, its channels
RATES = [
    ("ir_at_44100", 44100, 1),
    ("ir_at_96000_per_channel", 96000, 2),
    ("ir_at_16000_true_stereo", 16000, 4),
]


@pytest.mark.parametrize("name,ir_rate,filters", RATES, ids=[c[0] for c in RATES])
def test_impulse_response_at_another_rate_is_resampled(tool, tmp_path, name, ir_rate, filters):
    rng = np.random.default_rng(ir_rate)
    x = noise(rng, 30000, 2)
    # Well inside both rates' bands, so that any good resampler agrees.
    taps = 2000 * ir_rate // RATE
    band = signal.firwin(101, 0.6 * min(ir_rate, RATE) / ir_rate)
    h = signal.lfilter(band, 1.0, decaying(rng, taps, filters, decay=taps / 6), axis=0)
    h = h.astype(np.float32)
    write_wav(tmp_path / "in.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", ir_rate, h)
    result = run(tool, "convolve", tmp_path / "in.wav", tmp_path / "ir.wav", tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    _, y, _ = read_wav(tmp_path / "out.wav")
    common = np.gcd(RATE, ir_rate)
    # A long Kaiser window: SciPy's default ripples by more than libsoxr.
    resampled = signal.resample_poly(h.astype(np.float64), RATE // common, ir_rate // common, axis=0,
                                     window=("kaiser", 12.0))
    # The same frequency response: as many more taps, each that much smaller.
    resampled *= ir_rate / RATE
    frames = round(taps * RATE / ir_rate)
    resampled = np.pad(resampled, ((0, max(0, frames - len(resampled))), (0, 0)))[:frames]
    assert_close(y, reference(x, resampled), 2e-3)


def test_standard_input_and_output(tool, tmp_path):
    rng = np.random.default_rng(21)
    x = noise(rng, 50000, 2)
    h = decaying(rng, 3000, 2, decay=500)
    write_wav(tmp_path / "in.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", RATE, h)
    want = reference(x, h)
    in_bytes = (tmp_path / "in.wav").read_bytes()
    ir_bytes = (tmp_path / "ir.wav").read_bytes()

    def convolve(args, **io):
        result = subprocess.run([tool, "convolve", *map(str, args)], capture_output="stdout" not in io,
                                timeout=120, **io)
        assert result.returncode == 0, result.stderr
        return result

    # IN from a pipe, OUT into a pipe (a WAV header needs its length: the
    # tool assembles the file before it sends it).
    piped = convolve(["-", tmp_path / "ir.wav", "-"], input=in_bytes)
    (tmp_path / "piped.wav").write_bytes(piped.stdout)
    # IN from a redirected file, OUT redirected to a file.
    with open(tmp_path / "in.wav", "rb") as stdin, open(tmp_path / "redirected.wav", "wb") as stdout:
        convolve(["-", tmp_path / "ir.wav", "-"], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
    # The impulse response from a pipe.
    convolve([tmp_path / "in.wav", "-", tmp_path / "ir_piped.wav"], input=ir_bytes)
    for name in ["piped.wav", "redirected.wav", "ir_piped.wav"]:
        _, y, dtype = read_wav(tmp_path / name)
        assert dtype == np.float32, name
        assert_close(y, want, FLOAT_TOLERANCE)
    # Another type for standard output; AU goes into the pipe as it comes.
    au = convolve(["--type", "au", tmp_path / "in.wav", tmp_path / "ir.wav", "-"]).stdout
    rate, y = read_float_au(au, channels=2)
    assert rate == RATE
    assert_close(y, want, FLOAT_TOLERANCE)


def read_float_au(data, channels):
    """Sun/NeXT audio of big-endian floats: a header of big-endian words
    (magic, data offset, data size, encoding 6 for float, rate, channels)."""
    magic, offset, _, encoding, rate, stored_channels = struct.unpack(">4sIIIII", data[:24])
    assert magic == b".snd" and encoding == 6 and stored_channels == channels
    samples = np.frombuffer(data[offset:], dtype=">f4").astype(np.float64)
    return rate, samples.reshape(-1, channels)


def cut_short(path, keep_bytes):
    data = path.read_bytes()
    path.write_bytes(data[:keep_bytes])


def test_a_file_cut_short_gets_a_warning(tool, tmp_path):
    rng = np.random.default_rng(9)
    x = noise(rng, 10000, 2)
    h = (decaying(rng, 3000, 1, decay=500) * 30000).astype(np.int16)
    write_wav(tmp_path / "in.wav", RATE, x)
    write_wav(tmp_path / "ir.wav", RATE, h)
    # The float input loses its last 4000 frames, the 16-bit impulse
    # response 1001 frames and one byte (half a sample).
    cut_short(tmp_path / "in.wav", (tmp_path / "in.wav").stat().st_size - 4000 * 8)
    cut_short(tmp_path / "ir.wav", (tmp_path / "ir.wav").stat().st_size - 2003)
    result = run(tool, "convolve", tmp_path / "in.wav", tmp_path / "ir.wav", tmp_path / "out.wav")
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 2, result.stderr
    assert "in.wav is cut short: its header declares 10000 frames, it holds 6000" in lines[0]
    assert "ir.wav is cut short: its header declares 3000 frames, it holds 1998" in lines[1]
    _, y, _ = read_wav(tmp_path / "out.wav")
    assert_close(y, reference(x[:6000], h[:1998].astype(np.float64) / 2 ** 15), FLOAT_TOLERANCE)
