"""The streaming convolver called from Python beside the same engine in C
and beside SciPy (perf/python_speed.py): python/python_speed.txt and .png."""

from common import Section, say


def make(run):
    say("running perf/python_speed.py")
    run.command("python_speed", ["/usr/bin/python3", run.repo / "perf" / "python_speed.py",
                                 "--library", run.library(), "--out", run.out / "python",
                                 "--repetitions", run.repetitions])
    return (run.out / "python" / "python_speed.txt").read_text()


SECTION = Section("python", make, targets={"serial": ["keltra"]}, text="python/python_speed.txt")
