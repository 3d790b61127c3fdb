import base64
import hashlib
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import keltra

PACKAGE_SOURCE = Path(keltra.__file__).resolve().parent.parent


def build_wheel(folder, out, **environment):
    """The in-tree backend's build_wheel, run as pip runs it: in a process
    of its own, from the package's folder."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELTRA_")}
    env.update(environment)
    code = (f"import sys; sys.path.insert(0, '.'); import keltra_backend; "
            f"print(keltra_backend.build_wheel({str(out)!r}))")
    return subprocess.run([sys.executable, "-B", "-c", code], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=300)


def test_build_away_from_the_repository_says_what_is_missing(tmp_path):
    # python/ alone, as an sdist unpacked elsewhere would be: no library sources.
    shutil.copytree(PACKAGE_SOURCE, tmp_path / "python",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    result = build_wheel(tmp_path / "python", tmp_path / "wheels")
    assert result.returncode != 0
    assert "the library's sources are not beside this package" in result.stderr + result.stdout
    assert "KELTRA_BUILD_LIBRARY=0" in result.stderr + result.stdout

    # Asked for the package alone, it builds a pure wheel without them,
    # whose RECORD lists every other file with its hash and size.
    alone = build_wheel(tmp_path / "python", tmp_path / "wheels", KELTRA_BUILD_LIBRARY="0")
    assert alone.returncode == 0, alone.stderr
    name = alone.stdout.strip().splitlines()[-1]
    assert name == f"keltra-{keltra.__version__}-py3-none-any.whl"
    with zipfile.ZipFile(tmp_path / "wheels" / name) as wheel:
        names = set(wheel.namelist())
        assert "keltra/py.typed" in names and "keltra/__init__.py" in names
        assert not any("libkeltra" in n or "__pycache__" in n for n in names)
        dist_info = f"keltra-{keltra.__version__}.dist-info"
        metadata = wheel.read(f"{dist_info}/METADATA").decode()
        assert f"\nVersion: {keltra.__version__}\n" in metadata
        assert "\nRequires-Dist: numpy\n" in metadata
        assert "Root-Is-Purelib: true" in wheel.read(f"{dist_info}/WHEEL").decode()
        record = wheel.read(f"{dist_info}/RECORD").decode().splitlines()
        assert {line.split(",")[0] for line in record} == names
        for line in record:
            path, digest, size = line.split(",")
            if path.endswith("RECORD"):
                continue
            data = wheel.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            assert digest == "sha256=" + expected.decode() and int(size) == len(data), path


def test_a_missing_prebuilt_library_is_named(tmp_path):
    result = build_wheel(PACKAGE_SOURCE, tmp_path, KELTRA_LIBRARY_FILE=str(tmp_path / "nothing.so"))
    assert result.returncode != 0 and "KELTRA_LIBRARY_FILE" in result.stderr + result.stdout
