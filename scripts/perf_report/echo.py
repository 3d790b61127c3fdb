"""keltra_fdaf and keltra_elms (NLMS) as echo cancellers beside the Speex DSP
echo canceller, on synthesised speech in synthetic rooms
(scripts/echo_bench.sh, which also writes results/echo/). Writes echo.txt
(its table) and echo.png (ERLE over time)."""

import shutil

from common import BUILDS, Failed, Section


def make(run):
    run.command("echo", [run.repo / "scripts" / "echo_bench.sh", run.repo / BUILDS["serial"]])
    results = run.repo / "results" / "echo"
    table, plot = results / "echo.md", results / "echo.png"
    if not table.is_file() or not plot.is_file():
        raise Failed(f"echo: scripts/echo_bench.sh left no table or plot in {results}")
    shutil.copyfile(plot, run.out / "echo.png")
    return table.read_text()


# scripts/echo_bench.sh installs the bench-only packages and builds echo_bench
# itself: the bench is not built before its packages are there.
SECTION = Section("echo", make)
