#!/usr/bin/python3
"""The engine block of keltra.convolve: the one-shot convolution of one
float32 channel (engine made, signal padded to whole blocks and filtered)
timed for every power-of-two block, for several filter and signal
lengths, in one process or in several identical processes at once (each
on its own channel, as the threads of keltra.convolve or the workers of a
Dask cluster run). Not a test: it prints, per filter and signal length,
each block's time relative to the fastest, and marks the block that
keltra.convolve chooses with '*'.

    /usr/bin/python3 perf/convolve_blocks.py [--taps 1000,10000,100000]
        [--samples 65536,1048576,4194304] [--blocks 256,...,65536]
        [--processes 1] [--library build/lib/x86_64-linux-gnu/libkeltra.so.1]

Each block's time is the best of several rounds that take the blocks in
turn, so that a change in the machine's load falls on all of them. With
several processes each figure is the median over the processes of each
one's best CPU time of its thread, so that other work on a shared
machine, which takes cores away, counts less than what the processes do
to one another through the shared cache and memory.
"""

import argparse
import multiprocessing
import os
import sys
import time
from pathlib import Path

import numpy as np

REPOSITORY = Path(__file__).resolve().parent.parent


def numbers(text):
    return [int(v) for v in text.split(",")]


def one_channel(taps, samples, blocks, seed, barrier, clock):
    """Best time of a one-shot convolution on each block, the blocks taken
    in turn over several rounds (so that a change in the machine's load
    falls on all of them), after one run of each that plans its
    transforms."""
    from keltra._oneshot import _full_real, _padded
    rng = np.random.default_rng(seed)
    h = (rng.standard_normal(taps) * np.exp(-np.arange(taps) / (taps / 6))).astype(np.float32)
    x = rng.standard_normal(samples).astype(np.float32)
    buffer = np.empty(_padded(samples + taps - 1, max(blocks)), np.float32)
    for block in blocks:
        _full_real(x, h, block, buffer[:_padded(samples + taps - 1, block)])
    if barrier is not None:
        barrier.wait()
    best = [float("inf")] * len(blocks)
    for _ in range(max(5, 2 ** 24 // (samples + taps))):
        for i, block in enumerate(blocks):
            start = clock()
            _full_real(x, h, block, buffer[:_padded(samples + taps - 1, block)])
            best[i] = min(best[i], clock() - start)
    return best


def _worker(arguments):
    return one_channel(*arguments, time.thread_time)


def measure(taps, samples, blocks, processes):
    if processes == 1:
        return one_channel(taps, samples, blocks, 1, None, time.perf_counter)
    context = multiprocessing.get_context("fork")
    with context.Manager() as manager:
        barrier = manager.Barrier(processes)
        with context.Pool(processes) as pool:
            times = pool.map(_worker, [(taps, samples, blocks, 1 + p, barrier)
                                       for p in range(processes)])
    return list(np.median(times, axis=0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--taps", type=numbers, default=numbers("100,1000,3000,10000,30000,100000,300000"))
    parser.add_argument("--samples", type=numbers, default=numbers("65536,1048576,4194304"))
    parser.add_argument("--blocks", type=numbers,
                        default=numbers("256,512,1024,2048,4096,8192,16384,32768,65536"))
    parser.add_argument("--processes", type=int, default=1)
    parser.add_argument("--library", help="libkeltra.so.1 to use (sets KELTRA_LIBRARY)")
    arguments = parser.parse_args()
    if arguments.library:
        os.environ["KELTRA_LIBRARY"] = os.path.abspath(arguments.library)
    sys.path.insert(0, str(REPOSITORY / "python"))
    from keltra._oneshot import choose_block

    print(f"keltra.convolve's block: one float32 channel, {arguments.processes} process(es) at once; "
          f"time / fastest block ('*' chosen)")
    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load {os.getloadavg()[0]:.1f}")
    print(f"{'taps':>7} {'samples':>8} {'fastest ms':>10}  " + " ".join(f"{b:>6}" for b in arguments.blocks))
    for taps in arguments.taps:
        for samples in arguments.samples:
            times = measure(taps, samples, arguments.blocks, arguments.processes)
            best = min(times)
            chosen = choose_block(taps, samples)
            cells = " ".join(f"{t / best:5.2f}{'*' if b == chosen else ' '}"
                             for b, t in zip(arguments.blocks, times))
            print(f"{taps:>7} {samples:>8} {best * 1e3:10.2f}  {cells}", flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
