"""keltra_fdaf and keltra_elms (NLMS) as echo cancellers beside the Speex DSP
echo canceller, on synthesised speech in synthetic rooms
(scripts/echo_bench.sh, which also writes results/echo/), then on the other
scenes of scripts/echo_survey.sh beside Speex. Writes echo.txt (both tables)
and echo.png (ERLE over time)."""

from common import BUILDS, Section


def make(run):
    build = run.repo / BUILDS["serial"]
    table = run.script("echo", [run.repo / "scripts" / "echo_bench.sh", build],
                       run.repo / "results" / "echo", "echo.md", "echo.png")
    run.command("echo-survey", [run.repo / "scripts" / "echo_survey.sh", build])
    return table + "\n" + (run.repo / "results" / "echo" / "survey.md").read_text()


# scripts/echo_bench.sh installs the bench-only packages and builds echo_bench
# itself: the bench is not built before its packages are there.
SECTION = Section("echo", make)
