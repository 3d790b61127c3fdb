"""What the keltra tool does with bad input: one clear line, a non-zero exit
status, and no output file, neither a partial one under the output's name
nor a temporary one beside it. An existing output file stays as it was.
Also --help and --version."""

import glob
import re
import os
import resource
import signal
import struct
import subprocess
import time

import numpy as np
import pytest

from conftest import noise, run, write_wav

OLD = b"the previous contents\n"


def float_wav_header(frames, channels, rate=48000):
    """The header of a float WAV file of the given length."""
    data = frames * channels * 4
    return (b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * channels * 4, channels * 4, 32) +
            b"data" + struct.pack("<I", data))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Input files in a folder of their own."""
    folder = tmp_path_factory.mktemp("inputs")
    rng = np.random.default_rng(1)
    write_wav(folder / "stereo.wav", 48000, noise(rng, 4000, 2))
    write_wav(folder / "ir.wav", 48000, noise(rng, 100, 2))
    write_wav(folder / "ir44k.wav", 44100, noise(rng, 100, 1))
    write_wav(folder / "ir3.wav", 48000, noise(rng, 100, 3))
    write_wav(folder / "mic3.wav", 48000, noise(rng, 4000, 3))
    (folder / "text.wav").write_text("not a sound file\n")
    nan_ir = noise(rng, 100, 1)
    nan_ir[40] = np.nan
    write_wav(folder / "nan_ir.wav", 48000, nan_ir)
    # An impulse response of 50 million frames; the file is sparse.
    with open(folder / "huge_ir.wav", "wb") as f:
        header = float_wav_header(50_000_000, 1)
        f.write(header)
        f.truncate(len(header) + 50_000_000 * 4)
    return folder


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


# name, arguments (IN/... resolved in the inputs folder, OUT the output),
# exit status, what the message must say, whether to run under a 1 GB
# address-space limit
CASES = [
    ("missing_input", ["convolve", "IN/none.wav", "IN/ir.wav", "OUT"], 1,
     "none.wav: No such file or directory", False),
    ("missing_impulse_response", ["convolve", "IN/stereo.wav", "IN/none.wav", "OUT"], 1,
     "none.wav: No such file or directory", False),
    ("rate_mismatch", ["convolve", "IN/stereo.wav", "IN/ir44k.wav", "OUT"], 1,
     "ir44k.wav is at 44100 Hz and", False),
    ("bad_channel_combination", ["convolve", "IN/stereo.wav", "IN/ir3.wav", "OUT"], 1,
     "ir3.wav has 3 channels and", False),
    ("unreadable_format", ["convolve", "IN/text.wav", "IN/ir.wav", "OUT"], 1,
     "text.wav: not a sound file", False),
    ("impulse_response_not_finite", ["convolve", "IN/stereo.wav", "IN/nan_ir.wav", "OUT"], 1,
     "nan_ir.wav: frame 40 of channel 1 is not a finite number", False),
    ("folder_as_input", ["convolve", "IN", "IN/ir.wav", "OUT"], 1, "is a folder", False),
    ("filter_too_long_for_memory", ["convolve", "IN/stereo.wav", "IN/huge_ir.wav", "OUT"], 1,
     "needs about", True),
    ("unknown_option", ["convolve", "--frobnicate", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "unknown option '--frobnicate'", False),
    ("unknown_format", ["convolve", "--format", "pcm12", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "unknown --format 'pcm12'", False),
    ("gain_not_a_number", ["convolve", "--gain", "loud", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "--gain takes a number", False),
    ("gain_out_of_range", ["convolve", "--gain", "1000", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "--gain must lie within", False),
    ("too_few_files", ["convolve", "IN/stereo.wav", "OUT"], 2, "takes IN IR OUT", False),
    ("tail_and_no_tail", ["convolve", "--tail", "--no-tail", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "exclude each other", False),
    ("echo_missing_far", ["cancel-echo", "IN/none.wav", "IN/stereo.wav", "OUT"], 1,
     "none.wav: No such file or directory", False),
    ("echo_rate_mismatch", ["cancel-echo", "IN/ir44k.wav", "IN/stereo.wav", "OUT"], 1,
     "ir44k.wav is at 44100 Hz and", False),
    ("echo_bad_channel_combination", ["cancel-echo", "IN/stereo.wav", "IN/mic3.wav", "OUT"], 1,
     "the far end must be mono or have 3", False),
    ("echo_unreadable_format", ["cancel-echo", "IN/stereo.wav", "IN/text.wav", "OUT"], 1,
     "text.wav: not a sound file", False),
    ("echo_filter_too_long_for_memory",
     ["cancel-echo", "--taps", "20000000000", "IN/stereo.wav", "IN/stereo.wav", "OUT"], 1,
     "needs about", False),
    ("echo_step_out_of_range", ["cancel-echo", "--step", "1.5", "IN/stereo.wav", "IN/stereo.wav", "OUT"],
     2, "--step must lie between 0 and 1", False),
    ("echo_taps_and_length", ["cancel-echo", "--taps", "10", "--length-ms", "5", "IN/stereo.wav",
                              "IN/stereo.wav", "OUT"], 2, "exclude each other", False),
    ("echo_unknown_option", ["cancel-echo", "--loud", "IN/stereo.wav", "IN/stereo.wav", "OUT"], 2,
     "unknown option '--loud'", False),
    ("unknown_command", ["frobnicate", "IN/stereo.wav"], 2, "unknown command 'frobnicate'", False),
]


@pytest.mark.parametrize("name,args,status,message,limited", CASES, ids=[c[0] for c in CASES])
def test_bad_input_is_one_line_and_leaves_no_file(tool, files, tmp_path, name, args, status,
                                                  message, limited):
    out = tmp_path / "out.wav"
    out.write_bytes(OLD)
    resolved = [str(out) if a == "OUT" else a.replace("IN", str(files), 1) if a.startswith("IN")
                else a for a in args]
    result = run(tool, *resolved, preexec_fn=limit_address_space if limited else None)
    assert result.returncode == status, result.stderr
    assert message in result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert result.stdout == ""
    assert os.listdir(tmp_path) == ["out.wav"]
    assert out.read_bytes() == OLD


@pytest.mark.parametrize("output,options,message", [
    ("missing/out.wav", [], "cannot create a file in"),
    ("out.flac", ["--format", "float"], "a .flac file cannot hold float samples"),
], ids=["output_folder_missing", "container_cannot_hold_the_format"])
def test_output_that_cannot_be_written(tool, files, tmp_path, output, options, message):
    result = run(tool, "convolve", *options, files / "stereo.wav", files / "ir.wav", tmp_path / output)
    assert result.returncode == 1
    assert message in result.stderr and result.stderr.count("\n") == 1, result.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_stopped_by_a_signal_leaves_no_file(tool, files, tmp_path, sig):
    # The input is a pipe the test holds open: the tool has made its
    # temporary file and waits for more input when the signal comes.
    pipe = tmp_path / "in.wav"
    os.mkfifo(pipe)
    out = tmp_path / "out.wav"
    out.write_bytes(OLD)
    process = subprocess.Popen([tool, "convolve", str(pipe), str(files / "ir.wav"), str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = os.open(pipe, os.O_WRONLY)
    try:
        os.write(writer, float_wav_header(10_000_000, 2) + bytes(8 * 1000))
        deadline = time.monotonic() + 60
        while not glob.glob(str(tmp_path / ".out.wav.keltra-*")):
            assert process.poll() is None, process.stderr.read()
            assert time.monotonic() < deadline, "no temporary output appeared"
            time.sleep(0.01)
        process.send_signal(sig)
        assert process.wait(timeout=60) == -sig
    finally:
        os.close(writer)
        if process.poll() is None:
            process.kill()
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "out.wav"]
    assert out.read_bytes() == OLD


@pytest.mark.parametrize("args", [["--help"], ["convolve", "--help"], ["cancel-echo", "-h"]],
                         ids=["tool", "convolve", "cancel_echo"])
def test_help(tool, args):
    result = run(tool, *args)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: keltra")
    assert result.stderr == ""


def test_version_is_the_library_version(tool):
    result = run(tool, "--version")
    assert result.returncode == 0
    assert result.stdout == "keltra " + os.environ["KELTRA_VERSION"] + "\n"


@pytest.mark.parametrize("command", ["convolve", "cancel-echo"])
def test_manual_page_has_every_option_of_the_help(tool, command):
    page = os.environ.get("KELTRA_MAN_PAGE")
    if not page:
        pytest.fail("KELTRA_MAN_PAGE must name the manual page keltra.1")
    with open(page, encoding="utf-8") as f:
        text = f.read().replace("\\-", "-")
    section = text.split(f".SS keltra {command} ", 1)[1].split("\n.SS ", 1)[0]
    options = re.findall(r"^  (--[a-z-]+)", run(tool, command, "--help").stdout, re.M)
    assert options
    missing = [o for o in options if o != "--help" and o not in section]
    assert not missing, f"{page} lacks {missing} of keltra {command}"
