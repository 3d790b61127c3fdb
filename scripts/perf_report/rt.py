"""keltra_conv and keltra_convm beside zita-convolver call by call:
free-running and paced at 48 kHz, quiet and under a CPU hog
(scripts/rt_bench.sh; the report runs its quick set, and the full set of
20 s runs is `scripts/rt_bench.sh` alone). Writes rt.txt (its tables) and
rt_calls.png (the distribution of per-call times)."""

import shutil

from common import BUILDS, Failed, Section


def make(run):
    out = run.out / "rt"
    run.command("rt", [run.repo / "scripts" / "rt_bench.sh", "--quick",
                       "--build", run.repo / BUILDS["serial"], "--out", out])
    table, plot = out / "rt.md", out / "rt_calls.png"
    if not table.is_file() or not plot.is_file():
        raise Failed(f"rt: scripts/rt_bench.sh left no table or plot in {out}")
    shutil.copyfile(plot, run.out / "rt_calls.png")
    return table.read_text()


# scripts/rt_bench.sh installs the bench-only packages and builds rt_bench
# itself.
SECTION = Section("rt", make)
