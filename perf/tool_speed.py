#!/usr/bin/python3
"""Speed of the command-line tool on a long file: keltra convolve on a
10-minute stereo 48 kHz file with a 2-second stereo impulse response (and a
true-stereo one), pinned to one core, as a multiple of real time.

    /usr/bin/python3 perf/tool_speed.py <build>/bin/keltra [--cpu N] [--rounds R]

The files (float WAV, about 230 MB for the input) are made in a scratch
folder beside nothing else and removed at the end. Each round runs every
case once, so that load on the machine falls on all alike; the table gives
the median and the range of the wall times.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np
from scipy.io import wavfile

RATE = 48000
INPUT_SECONDS = 600
IR_SECONDS = 2


def make_files(folder):
    rng = np.random.default_rng(1)
    frames = RATE * INPUT_SECONDS
    x = np.empty((frames, 2), dtype=np.float32)
    for start in range(0, frames, RATE * 60):  # a minute at a time
        stop = min(frames, start + RATE * 60)
        x[start:stop] = rng.standard_normal((stop - start, 2)) * 0.1
    wavfile.write(os.path.join(folder, "in.wav"), RATE, x)
    taps = RATE * IR_SECONDS
    envelope = np.exp(-np.arange(taps) / (RATE * 0.4))[:, None]
    for name, channels in (("stereo", 2), ("true_stereo", 4)):
        h = (rng.standard_normal((taps, channels)) * envelope * 0.01).astype(np.float32)
        wavfile.write(os.path.join(folder, f"ir_{name}.wav"), RATE, h)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tool")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="keltra-tool-speed-")
    try:
        make_files(folder)
        cases = [
            ("stereo IR, float output", ["ir_stereo.wav"], []),
            ("stereo IR, pcm24 output", ["ir_stereo.wav"], ["--format", "pcm24"]),
            ("true-stereo IR, float output", ["ir_true_stereo.wav"], []),
            ("stereo IR, --normalize", ["ir_stereo.wav"], ["--normalize"]),
        ]
        times = {name: [] for name, _, _ in cases}
        for _ in range(args.rounds):
            for name, ir, options in cases:
                command = ["taskset", "-c", str(args.cpu), args.tool, "convolve", *options,
                           os.path.join(folder, "in.wav"), os.path.join(folder, ir[0]),
                           os.path.join(folder, "out.wav")]
                start = time.perf_counter()
                subprocess.run(command, check=True)
                times[name].append(time.perf_counter() - start)
        print(f"keltra convolve, {INPUT_SECONDS // 60}-minute stereo {RATE // 1000} kHz float input, "
              f"{IR_SECONDS}-second impulse response, one core (CPU {args.cpu}), "
              f"{args.rounds} rounds")
        print(f"{'case':32s} {'median s':>9s} {'range s':>13s} {'x real time':>12s}")
        for name, _, _ in cases:
            t = np.array(times[name])
            print(f"{name:32s} {np.median(t):9.2f} {t.min():6.2f}-{t.max():<6.2f} "
                  f"{INPUT_SECONDS / np.median(t):12.0f}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
