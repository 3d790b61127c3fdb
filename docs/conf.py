"""Sphinx configuration of keltra's documentation.

Build it with Debian's packages (python3-sphinx, python3-breathe, doxygen,
python3-numpydoc, python3-myst-parser, furo, python3-matplotlib):

    KELTRA_LIBRARY=build/lib/x86_64-linux-gnu/libkeltra.so.1 PYTHONPATH=python \\
        /usr/bin/python3 -m sphinx -W --keep-going -b html docs build/docs/html

The C reference is generated from every header in include/keltra/ (one page
per header, made at each build), the Python reference from keltra.__all__
and the public functions of keltra.dask, and the measurement pages' tables
and plots from docs/measurements/data/ by docs/measurements/plot.py. All
of that is written into docs/_generated/ (not kept in git) before Sphinx
reads the sources.
"""

import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "keltra"
author = "the keltra developers"
copyright = "the keltra developers, BSD 3-Clause"


def _version():
    import re
    text = (DOCS.parent / "CMakeLists.txt").read_text()
    found = re.search(r"project\s*\(\s*keltra\s+VERSION\s+([0-9.]+)", text)
    return found.group(1) if found else "unknown"


release = version = _version()

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "breathe",
    "keltra_docs",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
# The generated tables and the Python reference are read through the pages
# that include them, not on their own.
exclude_patterns = ["_build", "measurements/data", "_generated/measurements", "_generated/python.md"]

myst_heading_anchors = 4
myst_enable_extensions = ["colon_fence"]

html_theme = "furo"
html_title = f"keltra {release}"

# numpydoc renders the docstrings' sections; its own checks are not wanted
# (the Python tests check the sections that matter).
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_validation_checks = set()

autodoc_typehints = "signature"
autodoc_member_order = "bysource"

breathe_default_project = "keltra"
breathe_domain_by_extension = {"h": "c"}
