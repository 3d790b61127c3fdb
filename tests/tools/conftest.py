"""Shared helpers of the end-to-end tests of the keltra command-line tool.

The tests run the built program as a user would, on WAV files they write
with SciPy, and read its output back with SciPy. KELTRA_TOOL names the
program, KELTRA_VERSION the project version it must report.
"""

import os
import subprocess

import numpy as np
import pytest
from scipy.io import wavfile


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("KELTRA_TOOL")
    if not path:
        pytest.fail("KELTRA_TOOL must name the keltra program")
    return path


def run(tool, *args, preexec_fn=None):
    """Runs the tool; returns the completed process (text output)."""
    return subprocess.run([tool, *map(str, args)], capture_output=True, text=True,
                          timeout=120, preexec_fn=preexec_fn)


def write_wav(path, rate, samples):
    """Writes (frames, channels) or (frames,) samples; the dtype picks the
    format: float32 for float, int16 for pcm16."""
    wavfile.write(str(path), rate, samples)
    return path


def read_wav(path):
    """Returns (rate, samples as float64 in (frames, channels), dtype read).
    Integers are scaled to -1 .. 1 as libsndfile does when reading them
    (24-bit files come left-justified in int32)."""
    rate, data = wavfile.read(str(path))
    scale = {np.dtype(np.int16): 2.0 ** 15, np.dtype(np.int32): 2.0 ** 31}.get(data.dtype, 1.0)
    samples = data.astype(np.float64) / scale
    if samples.ndim == 1:
        samples = samples[:, None]
    return rate, samples, data.dtype


def noise(rng, frames, channels, level=0.1):
    return (rng.standard_normal((frames, channels)) * level).astype(np.float32)


def decaying(rng, frames, channels, decay, level=0.3):
    envelope = np.exp(-np.arange(frames) / decay)[:, None]
    return (rng.standard_normal((frames, channels)) * envelope * level).astype(np.float32)


def leftovers(folder, keep):
    """Files in folder other than those named in keep, hidden ones included."""
    return sorted(set(os.listdir(folder)) - set(keep))
