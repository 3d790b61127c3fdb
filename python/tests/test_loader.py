import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import keltra

PACKAGE = Path(keltra.__file__).parent
REPOSITORY = PACKAGE.parent.parent


def run_python(code, cwd, **env):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("KELTRA_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment.update(env)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=60)


def test_version_follows_the_project():
    project = (REPOSITORY / "CMakeLists.txt").read_text()
    version = re.search(r"project\(keltra\s+VERSION\s+([\d.]+)", project).group(1)
    assert keltra.__version__ == version
    assert keltra.library_version == version


MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "lib"


@pytest.mark.parametrize("site,libdir", [
    ("local/lib/python3.11/dist-packages", "lib"),        # Debian pip --prefix P
    ("local/lib/python3.11/dist-packages", "local/lib"),
    ("lib/python3/dist-packages", f"lib/{MULTIARCH}"),
    ("lib64/python3.11/site-packages", "lib64"),
])
def test_library_beside_the_installed_package_comes_first(tmp_path, site, libdir):
    shutil.copytree(PACKAGE, tmp_path / site / "keltra", ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / libdir).mkdir(parents=True, exist_ok=True)
    shutil.copy(os.path.realpath(keltra.library_path), tmp_path / libdir / "libkeltra.so.1")
    # The override names another file, and loses to the prefix.
    result = run_python("import keltra; print(keltra.library_path)", cwd=tmp_path,
                        PYTHONPATH=str(tmp_path / site), KELTRA_LIBRARY=keltra.library_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(tmp_path / libdir / "libkeltra.so.1")


def test_override_then_loader_search(tmp_path):
    here = os.path.dirname(os.path.realpath(keltra.library_path))
    code = "import keltra; print(keltra.library_path)"
    by_loader = run_python(code, cwd=tmp_path, PYTHONPATH=str(PACKAGE.parent), LD_LIBRARY_PATH=here)
    assert by_loader.returncode == 0, by_loader.stderr
    assert by_loader.stdout.strip() == os.path.join(here, "libkeltra.so.1")

    missing = run_python(code, cwd=tmp_path, PYTHONPATH=str(PACKAGE.parent), LD_LIBRARY_PATH=here,
                         KELTRA_LIBRARY=str(tmp_path / "nothing.so"))
    assert missing.returncode != 0
    assert "ImportError" in missing.stderr and "KELTRA_LIBRARY" in missing.stderr


def test_the_package_own_copy_comes_before_everything(tmp_path):
    site = tmp_path / "lib" / "python3.11" / "site-packages"
    shutil.copytree(PACKAGE, site / "keltra", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.realpath(keltra.library_path), site / "keltra" / "libkeltra.so.1")
    shutil.copy(os.path.realpath(keltra.library_path), tmp_path / "lib" / "libkeltra.so.1")
    result = run_python("import keltra; print(keltra.library_path)", cwd=tmp_path,
                        PYTHONPATH=str(site), KELTRA_LIBRARY=keltra.library_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(site / "keltra" / "libkeltra.so.1")
