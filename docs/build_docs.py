#!/usr/bin/env python3
"""Builds the docs site from scratch with warnings as errors, then checks
that every public C function and Python name has a reference entry
(check_reference.py). The test command runs it (CTest label docs).

    KELTRA_LIBRARY=build/lib/x86_64-linux-gnu/libkeltra.so.1 PYTHONPATH=python \\
        /usr/bin/python3 docs/build_docs.py build/docs

Writes OUT/html (the site) and OUT/doctrees; OUT is emptied first, so that
every page is read again and no warning hides in a cached page. Exits 77
(skipped) with a message when Sphinx itself is not installed; any other
missing piece is an error naming its Debian package.
"""

import importlib.util
import shutil
import subprocess
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
SKIPPED = 77
NEEDED = {  # module: Debian package
    "breathe": "python3-breathe", "myst_parser": "python3-myst-parser",
    "numpydoc": "python3-numpydoc", "furo": "furo", "matplotlib": "python3-matplotlib",
}


def main(out):
    if importlib.util.find_spec("sphinx") is None:
        print("skipped: Sphinx is not installed (Debian: python3-sphinx; "
              "scripts/install_deps.sh installs it)")
        return SKIPPED
    missing = [package for module, package in NEEDED.items()
               if importlib.util.find_spec(module) is None]
    if shutil.which("doxygen") is None:
        missing.append("doxygen")
    if missing:
        print(f"the docs need {', '.join(missing)} (scripts/install_deps.sh installs them)",
              file=sys.stderr)
        return 1
    out = Path(out).resolve()
    shutil.rmtree(out, ignore_errors=True)
    built = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q",
                            "-b", "html", "-d", str(out / "doctrees"),
                            str(DOCS), str(out / "html")], check=False)
    if built.returncode != 0:
        print("the docs build failed or warned (see above)", file=sys.stderr)
        return 1
    sys.path.insert(0, str(DOCS))
    import check_reference
    return check_reference.main(out / "html")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
