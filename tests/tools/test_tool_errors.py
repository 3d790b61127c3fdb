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
    # Inputs with one sample that is not a number: in the first block, and
    # past it in the second channel.
    nan_in = noise(rng, 4000, 2)
    nan_in[1000, 0] = np.nan
    write_wav(folder / "nan_in.wav", 48000, nan_in)
    inf_in = noise(rng, 50000, 2)
    inf_in[40000, 1] = np.inf
    write_wav(folder / "inf_in.wav", 48000, inf_in)
    minus_inf_mono = noise(rng, 20000, 1)
    minus_inf_mono[1234] = -np.inf
    write_wav(folder / "minus_inf_mono.wav", 48000, minus_inf_mono)
    # An impulse response of 50 million frames; the file is sparse.
    with open(folder / "huge_ir.wav", "wb") as f:
        header = float_wav_header(50_000_000, 1)
        f.write(header)
        f.truncate(len(header) + 50_000_000 * 4)
    return folder


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


# name, arguments (IN/... resolved in the inputs folder, OUT the output; see
# resolve()),
# exit status, what the message must say, whether to run under a 1 GB
# address-space limit
CASES = [
    ("missing_input", ["convolve", "IN/none.wav", "IN/ir.wav", "OUT"], 1,
     "none.wav: No such file or directory", False),
    ("missing_impulse_response", ["convolve", "IN/stereo.wav", "IN/none.wav", "OUT"], 1,
     "none.wav: No such file or directory", False),
    ("bad_channel_combination", ["convolve", "IN/stereo.wav", "IN/ir3.wav", "OUT"], 1,
     "ir3.wav has 3 channels and", False),
    ("unreadable_format", ["convolve", "IN/text.wav", "IN/ir.wav", "OUT"], 1,
     "text.wav: not a sound file", False),
    ("impulse_response_not_finite", ["convolve", "IN/stereo.wav", "IN/nan_ir.wav", "OUT"], 1,
     "nan_ir.wav: frame 40 of channel 1 is not a finite number", False),
    ("input_nan", ["convolve", "IN/nan_in.wav", "IN/ir.wav", "OUT"], 1,
     "nan_in.wav: frame 1000 of channel 1 is not a finite number", False),
    ("input_inf_past_the_first_block_pcm16",
     ["convolve", "--format", "pcm16", "IN/inf_in.wav", "IN/ir.wav", "OUT"], 1,
     "inf_in.wav: frame 40000 of channel 2 is not a finite number", False),
    ("input_inf_normalized", ["convolve", "--normalize", "IN/inf_in.wav", "IN/ir.wav", "OUT"], 1,
     "inf_in.wav: frame 40000 of channel 2 is not a finite number", False),
    ("echo_far_end_not_finite",
     ["cancel-echo", "--echo", "OUT2", "--save-filter", "OUT3", "IN/minus_inf_mono.wav",
      "IN/stereo.wav", "OUT"], 1,
     "minus_inf_mono.wav: frame 1234 of channel 1 is not a finite number", False),
    ("echo_microphone_not_finite", ["cancel-echo", "IN/stereo.wav", "IN/nan_in.wav", "OUT"], 1,
     "nan_in.wav: frame 1000 of channel 1 is not a finite number", False),
    ("folder_as_input", ["convolve", "IN", "IN/ir.wav", "OUT"], 1, "is a folder", False),
    ("filter_too_long_for_memory", ["convolve", "IN/stereo.wav", "IN/huge_ir.wav", "OUT"], 1,
     "needs about", True),
    ("unknown_option", ["convolve", "--frobnicate", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "unknown option '--frobnicate'", False),
    ("unknown_format", ["convolve", "--format", "pcm12", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "unknown --format 'pcm12'", False),
    ("unknown_type", ["convolve", "--type", "mp9", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "unknown --type 'mp9'", False),
    ("empty_format", ["convolve", "--format", "", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "--format needs a value", False),
    ("empty_format_after_equals", ["convolve", "--format=", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "--format needs a value", False),
    ("mix_out_of_range", ["convolve", "--mix", "120%", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "--mix takes a share from 0 to 1", False),
    ("predelay_negative", ["convolve", "--predelay", "-5", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "--predelay must lie within 0 ..", False),
    ("ir_length_zero", ["convolve", "--ir-length", "0", "IN/stereo.wav", "IN/ir.wav", "OUT"], 2,
     "--ir-length must be positive", False),
    ("two_standard_inputs", ["convolve", "-", "-", "OUT"], 2,
     "only one input can be '-'", False),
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
    # The canceller chooses its block and step: options from before it are
    # refused, --save-filter or not.
    ("echo_block_refused", ["cancel-echo", "--block", "256", "IN/stereo.wav", "IN/stereo.wav", "OUT"],
     2, "--block is not an option of cancel-echo: the canceller chooses its own block and step", False),
    ("echo_step_refused_with_save_filter",
     ["cancel-echo", "--step", "0.5", "--save-filter", "OUT.wav", "IN/stereo.wav", "IN/stereo.wav", "OUT"],
     2, "--step is not an option of cancel-echo", False),
    ("echo_two_standard_outputs",
     ["cancel-echo", "--echo", "-", "IN/stereo.wav", "IN/stereo.wav", "-"], 2,
     "only one output can be '-'", False),
    ("echo_filter_into_a_type_without_floats",
     ["cancel-echo", "--save-filter", "OUT.flac", "IN/stereo.wav", "IN/stereo.wav", "OUT"], 1,
     "a .flac file cannot hold float samples", False),
    ("echo_taps_and_length", ["cancel-echo", "--taps", "10", "--length-ms", "5", "IN/stereo.wav",
                              "IN/stereo.wav", "OUT"], 2, "exclude each other", False),
    ("echo_max_delay_negative",
     ["cancel-echo", "--max-delay", "-5", "IN/stereo.wav", "IN/stereo.wav", "OUT"], 2,
     "--max-delay must lie within 0 .. 10000 ms", False),
    ("echo_max_delay_too_long",
     ["cancel-echo", "--max-delay", "10001", "IN/stereo.wav", "IN/stereo.wav", "OUT"], 2,
     "--max-delay must lie within 0 .. 10000 ms", False),
    ("echo_length_past_a_minute",
     ["cancel-echo", "--length-ms", "60001", "IN/stereo.wav", "IN/stereo.wav", "OUT"], 2,
     "--length-ms must be positive and at most 60000", False),
    ("echo_taps_past_a_minute",
     ["cancel-echo", "--taps", "3000000", "IN/stereo.wav", "IN/stereo.wav", "OUT"], 1,
     "the canceller covers at most 60 s of echo", False),
    ("echo_unknown_option", ["cancel-echo", "--loud", "IN/stereo.wav", "IN/stereo.wav", "OUT"], 2,
     "unknown option '--loud'", False),
    ("unknown_command", ["frobnicate", "IN/stereo.wav"], 2, "unknown command 'frobnicate'", False),
]


def resolve(arg, files, folder):
    """IN/x is x in the inputs folder; OUT is out.wav in `folder`, OUT2
    out2.wav, OUT.flac out.flac (outputs besides OUT do not exist yet)."""
    if arg.startswith("IN"):
        return arg.replace("IN", str(files), 1)
    if arg.startswith("OUT"):
        return str(folder / (arg.lower() if "." in arg else arg.lower() + ".wav"))
    return arg


@pytest.mark.parametrize("name,args,status,message,limited", CASES, ids=[c[0] for c in CASES])
def test_bad_input_is_one_line_and_leaves_no_file(tool, files, tmp_path, name, args, status,
                                                  message, limited):
    out = tmp_path / "out.wav"
    out.write_bytes(OLD)
    resolved = [resolve(a, files, tmp_path) for a in args]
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


# Signals whose default action ends the process; the core-dumping ones
# (QUIT, XCPU, SYS, ...) run without a core file.
FATAL_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM,
                 signal.SIGXCPU, signal.SIGUSR1, signal.SIGUSR2, signal.SIGVTALRM, signal.SIGPROF,
                 signal.SIGPIPE, signal.SIGIO, signal.SIGSYS, signal.SIGRTMIN + 3]


def open_for_writing(fifo, process):
    """Opens the fifo once the process has opened it for reading; fails
    instead of waiting for good if the process ends first."""
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            os.set_blocking(fd, True)
            return fd
        except OSError:
            assert process.poll() is None, process.stderr.read()
            assert time.monotonic() < deadline, "the tool never opened its input"
            time.sleep(0.01)


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("sig", FATAL_SIGNALS, ids=lambda s: signal.Signals(s).name
                         if s in signal.Signals.__members__.values() else f"SIGRT{s}")
def test_stopped_by_a_signal_leaves_no_file(tool, files, tmp_path, sig):
    # The input is a pipe the test holds open: the tool has made its
    # temporary files (the output and the echo estimate) and waits for more
    # input when the signal comes.
    pipe = tmp_path / "in.wav"
    os.mkfifo(pipe)
    out = tmp_path / "out.wav"
    out.write_bytes(OLD)
    process = subprocess.Popen([tool, "cancel-echo", "--echo", str(tmp_path / "echo.wav"),
                                str(files / "stereo.wav"), str(pipe), str(out)] if sig == signal.SIGUSR2 else
                               [tool, "convolve", str(pipe), str(files / "ir.wav"), str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=no_core_file)
    pending = 2 if sig == signal.SIGUSR2 else 1
    writer = open_for_writing(pipe, process)
    try:
        os.write(writer, float_wav_header(10_000_000, 2) + bytes(8 * 1000))
        deadline = time.monotonic() + 60
        while len(glob.glob(str(tmp_path / ".*.keltra-*"))) < pending:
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


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))


@pytest.mark.parametrize("options", [[], ["--normalize"]], ids=["direct", "normalized"])
def test_output_beyond_the_file_size_limit_is_an_error(tool, files, tmp_path, options):
    # 200000 stereo float frames: 1.6 MB of output under a 1 MB limit. The
    # tool must not die of SIGXFSZ but report the failed write.
    rng = np.random.default_rng(2)
    write_wav(tmp_path / "in.wav", 48000, noise(rng, 200_000, 2))
    out = tmp_path / "out.wav"
    out.write_bytes(OLD)
    result = run(tool, "convolve", *options, tmp_path / "in.wav", files / "ir.wav", out,
                 preexec_fn=limit_file_size)
    assert result.returncode == 1, result.stderr
    assert "File too large" in result.stderr and result.stderr.count("\n") == 1, result.stderr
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
