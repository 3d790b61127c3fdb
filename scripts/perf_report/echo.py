"""keltra_fdaf and keltra_elms (NLMS) as echo cancellers beside the Speex DSP
echo canceller, on synthesised speech in synthetic rooms
(scripts/echo_bench.sh, which also writes results/echo/), then the seeded
echo survey beside Speex (scripts/echo_survey.sh: the worst case of each
target with its seed). Writes echo.txt (the tables) and echo.png (ERLE over
time).

Environment (optional): KELTRA_PERF_ECHO_SURVEY_SCENES, the survey's scenes
(default 40; seeds from 1); the survey's own KELTRA_SURVEY_* settings apply.
"""

import os

from common import BUILDS, Section


def make(run):
    build = run.repo / BUILDS["serial"]
    table = run.script("echo", [run.repo / "scripts" / "echo_bench.sh", build],
                       run.repo / "results" / "echo", "echo.md", "echo.png")
    env = os.environ
    env.setdefault("KELTRA_SURVEY_SCENES", env.get("KELTRA_PERF_ECHO_SURVEY_SCENES", "40"))
    env.setdefault("KELTRA_SURVEY_JOBS", str(max(1, min(6, run.jobs - 2))))
    run.command("echo-survey", [run.repo / "scripts" / "echo_survey.sh", build])
    return table + "\n" + (run.repo / "results" / "echo" / "survey.md").read_text()


# scripts/echo_bench.sh installs the bench-only packages and builds echo_bench
# itself: the bench is not built before its packages are there.
SECTION = Section("echo", make)
