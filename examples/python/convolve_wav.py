#!/usr/bin/python3
"""Convolves a WAV file with an impulse response (a room, a cabinet, a
reverb), with keltra.convolve.

    convolve_wav.py IN.wav IR.wav OUT.wav [--no-tail] [--gain DB]
    convolve_wav.py --demo FOLDER     # makes a short input and IR, then convolves them

A mono impulse response is applied to every channel of the input; an
impulse response with as many channels as the input is applied channel by
channel. The output is a 32-bit float WAV at the input's rate, peak
normalised to -1 dBFS after the gain (so a loud reverb does not clip),
with the tail (the IR's length minus one) unless --no-tail.
"""

import argparse
import sys
from pathlib import Path

import numpy as np
from scipy.io import wavfile

import keltra


def as_float(data):
    """WAV samples as float32 in -1 .. 1, shape (samples, channels)."""
    if data.dtype.kind == "i":
        data = data / float(-np.iinfo(data.dtype).min)
    elif data.dtype.kind == "u":                       # 8-bit WAV: unsigned, centred on 128
        data = (data.astype(np.float32) - 128) / 128
    data = np.asarray(data, np.float32)
    return data[:, None] if data.ndim == 1 else data


def convolve_files(source, ir_path, target, tail=True, gain_db=0.0):
    rate, x = wavfile.read(source)
    ir_rate, h = wavfile.read(ir_path)
    if rate != ir_rate:
        raise SystemExit(f"{source} is at {rate} Hz but {ir_path} at {ir_rate} Hz: resample one first")
    x, h = as_float(x), as_float(h)
    if h.shape[1] not in (1, x.shape[1]):
        raise SystemExit(f"{ir_path} has {h.shape[1]} channels; use 1 or as many as "
                         f"{source} ({x.shape[1]})")
    # Along the samples (axis 0); a mono IR broadcasts over the channels.
    y = keltra.convolve(x, h, mode="full", axis=0)
    if not tail:
        y = y[:x.shape[0]]
    y *= 10 ** (gain_db / 20)
    peak = np.max(np.abs(y)) if y.size else 0.0
    if peak > 10 ** (-1 / 20):
        y *= 10 ** (-1 / 20) / peak
    wavfile.write(target, rate, y.astype(np.float32))
    print(f"{target}: {y.shape[0]} samples x {y.shape[1]} channels at {rate} Hz "
          f"({x.shape[1]}-channel input, {h.shape[0]}-tap {h.shape[1]}-channel IR)")
    return x, h, y


def make_demo(folder, rate=16000):
    """A two-channel burst of noise and a mono decaying-noise room, as WAV."""
    rng = np.random.default_rng(7)
    t = np.arange(rate) / rate
    x = np.stack([np.sin(2 * np.pi * 440 * t), rng.standard_normal(rate) * 0.3], axis=1)
    x[rate // 2:] = 0
    taps = rate // 4
    h = rng.standard_normal(taps) * np.exp(-np.arange(taps) / (0.05 * rate))
    h /= np.max(np.abs(h))
    folder.mkdir(parents=True, exist_ok=True)
    wavfile.write(folder / "input.wav", rate, (x * 20000).astype(np.int16))
    wavfile.write(folder / "room.wav", rate, h.astype(np.float32))
    return folder / "input.wav", folder / "room.wav", folder / "output.wav"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="*", metavar="IN.wav IR.wav OUT.wav")
    parser.add_argument("--no-tail", action="store_true", help="cut the output to the input's length")
    parser.add_argument("--gain", type=float, default=0.0, metavar="DB", help="gain before normalising")
    parser.add_argument("--demo", type=Path, metavar="FOLDER", help="make demo files and convolve them")
    arguments = parser.parse_args()
    if arguments.demo:
        files = make_demo(arguments.demo)
    elif len(arguments.files) == 3:
        files = arguments.files
    else:
        parser.error("give IN.wav IR.wav OUT.wav, or --demo FOLDER")
    x, h, y = convolve_files(*files, tail=not arguments.no_tail, gain_db=arguments.gain)
    if arguments.demo:
        # What the demo shows: the file written is the convolution (up to
        # the normalisation), as SciPy computes it in double precision.
        from scipy import signal
        expected = signal.oaconvolve(x.astype(np.float64), h.astype(np.float64), axes=0)
        _, written = wavfile.read(files[2])
        scale = np.max(np.abs(expected)) / np.max(np.abs(written))
        error = np.max(np.abs(written * scale - expected)) / np.sqrt(np.mean(expected ** 2))
        print(f"against scipy.signal.oaconvolve: max difference {error:.1e} of the RMS")
        if error > 1e-5:
            sys.exit("the output differs from SciPy's convolution")


if __name__ == "__main__":
    main()
