import os
import shutil
import subprocess
import sys
from pathlib import Path

import keltra

PACKAGE_SOURCE = Path(keltra.__file__).resolve().parent.parent


def test_build_away_from_the_repository_says_what_is_missing(tmp_path):
    # python/ alone, as an sdist unpacked elsewhere would be: no library sources.
    shutil.copytree(PACKAGE_SOURCE, tmp_path / "python",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    environment = {k: v for k, v in os.environ.items() if k != "KELTRA_BUILD_LIBRARY"}
    result = subprocess.run([sys.executable, "setup.py", "-q", "build_py"], cwd=tmp_path / "python",
                            env=environment, capture_output=True, text=True, timeout=120)
    assert result.returncode != 0
    assert "the library's sources are not beside this package" in result.stderr + result.stdout
    assert "KELTRA_BUILD_LIBRARY=0" in result.stderr + result.stdout

    # Asked for the package alone, it builds without them.
    environment["KELTRA_BUILD_LIBRARY"] = "0"
    alone = subprocess.run([sys.executable, "setup.py", "-q", "build_py"], cwd=tmp_path / "python",
                           env=environment, capture_output=True, text=True, timeout=120)
    assert alone.returncode == 0, alone.stderr
    built = tmp_path / "python" / "build" / "lib" / "keltra"
    assert (built / "py.typed").is_file() and not (built / "libkeltra.so.1").exists()
