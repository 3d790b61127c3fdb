"""keltra_conv and keltra_convm beside zita-convolver call by call:
free-running and paced at 48 kHz, quiet and under a CPU hog
(scripts/rt_bench.sh; the report runs its quick set, and the full set of
20 s runs is `scripts/rt_bench.sh` alone). Writes rt.txt (its tables) and
rt_calls.png (the distribution of per-call times)."""

from common import BUILDS, Section


def make(run):
    out = run.out / "rt"
    return run.script("rt", [run.repo / "scripts" / "rt_bench.sh", "--quick",
                             "--build", run.repo / BUILDS["serial"], "--out", out],
                      out, "rt.md", "rt_calls.png")


# scripts/rt_bench.sh installs the bench-only packages and builds rt_bench
# itself.
SECTION = Section("rt", make)
