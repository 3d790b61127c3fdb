"""Sphinx extension of keltra's docs: before Sphinx reads the sources it
runs doxygen over include/keltra/, writes one C reference page per header,
the Python reference page from keltra.__all__ and keltra.dask, and the
measurement tables and plots (docs/measurements/plot.py), all into
docs/_generated/. Nothing here names a header or a Python name: a new one
appears by itself."""

import importlib
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

from sphinx.errors import ExtensionError

DOCS = Path(__file__).resolve().parents[1]
REPO = DOCS.parent
HEADERS = REPO / "include" / "keltra"
GENERATED = DOCS / "_generated"


def write_if_changed(path, text):
    """Writes text to path unless it holds it already (Sphinx then does not
    read the page again), through a temporary file and a rename."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.read_text() == text:
        return
    temporary = path.with_name(f".{path.name}.{os.getpid()}")
    temporary.write_text(text)
    temporary.replace(path)


def public_headers():
    return sorted(HEADERS.glob("*.h"))


def run_doxygen(xml_parent):
    """Doxygen's XML for the public headers, in xml_parent/xml."""
    xml_parent.mkdir(parents=True, exist_ok=True)
    config = "\n".join([
        f'INPUT = "{HEADERS}"',
        "FILE_PATTERNS = *.h",
        f'OUTPUT_DIRECTORY = "{xml_parent}"',
        "GENERATE_XML = YES",
        "GENERATE_HTML = NO",
        "GENERATE_LATEX = NO",
        "QUIET = YES",
        "WARN_IF_UNDOCUMENTED = NO",
        "EXTRACT_ALL = YES",
        "ENABLE_PREPROCESSING = YES",
        "MACRO_EXPANSION = YES",
        "EXPAND_ONLY_PREDEF = YES",
        "PREDEFINED = KELTRA_API=",
        "JAVADOC_AUTOBRIEF = NO",
        "",
    ])
    try:
        done = subprocess.run(["doxygen", "-"], input=config, text=True,
                              capture_output=True, check=False)
    except FileNotFoundError:
        raise ExtensionError("doxygen is not installed (Debian: apt-get install doxygen)") from None
    if done.returncode != 0:
        raise ExtensionError(f"doxygen failed:\n{done.stderr}")
    return xml_parent / "xml"


def header_overview(path):
    """The header's leading comment, its lines without the ' * ' margin."""
    text = path.read_text()
    found = re.match(r"\s*/\*(.*?)\*/", text, re.S)
    if not found:
        return ""
    lines = [re.sub(r"^ ?\* ?", "", line) for line in found.group(1).splitlines()]
    return "\n".join(lines).strip("\n")


def c_pages():
    """One page per public header: its overview, then every declaration."""
    folder = GENERATED / "c"
    wanted = set()
    for header in public_headers():
        overview = header_overview(header)
        page = [f"# `keltra/{header.name}`", "",
                f"`#include <keltra/{header.name}>`", ""]
        if overview:
            page += ["## Overview", "", "```text", overview, "```", ""]
        page += ["## Declarations", "",
                 f"```{{doxygenfile}} {header.name}", ":project: keltra", "```", ""]
        name = folder / f"{header.stem}.md"
        wanted.add(name)
        write_if_changed(name, "\n".join(page))
    for stale in folder.glob("*.md"):
        if stale not in wanted:
            stale.unlink()


def public_python_names():
    """(module, name, object) for keltra.__all__ and keltra.dask's public
    functions (its __all__ when it has one)."""
    keltra = importlib.import_module("keltra")
    found = [("keltra", name, getattr(keltra, name)) for name in keltra.__all__]
    dask = importlib.import_module("keltra.dask")
    names = getattr(dask, "__all__", None) or [
        name for name, value in vars(dask).items()
        if not name.startswith("_") and inspect.isfunction(value)
        and value.__module__ == dask.__name__]
    found += [("keltra.dask", name, getattr(dask, name)) for name in names]
    return found


def python_page():
    try:
        names = public_python_names()
    except Exception as error:  # the library could not be loaded, mostly
        raise ExtensionError(
            f"cannot import keltra for its reference ({type(error).__name__}: {error}); "
            "build the library and set KELTRA_LIBRARY and PYTHONPATH=python") from error
    page = ["Every name of `keltra.__all__`, then the public functions of `keltra.dask`.", "",
            "```{eval-rst}", ".. automodule:: keltra", "   :no-members:", "```", ""]
    current = "keltra"
    for module, name, value in names:
        if module != current:
            current = module
            page += [f"## `{module}`", "", "```{eval-rst}",
                     f".. automodule:: {module}", "   :no-members:", "```", ""]
        full = f"{module}.{name}"
        if inspect.isclass(value):
            block = [f".. autoclass:: {full}", "   :members:", "   :inherited-members:"]
        elif callable(value):
            block = [f".. autofunction:: {full}"]
        else:
            block = [f".. py:data:: {name}", f"   :type: {type(value).__name__}", "",
                     f"   A module attribute of type ``{type(value).__name__}``; "
                     "the package's description above says what it holds."]
        page += ["```{eval-rst}", *block, "```", ""]
    write_if_changed(GENERATED / "python.md", "\n".join(page))


def measurement_pages():
    sys.path.insert(0, str(DOCS / "measurements"))
    try:
        plot = importlib.import_module("plot")
    finally:
        sys.path.pop(0)
    plot.write_all(DOCS / "measurements" / "data", GENERATED / "measurements")


def builder_inited(app):
    xml = run_doxygen(Path(app.doctreedir).parent / "doxygen")
    app.config.breathe_projects = {"keltra": str(xml)}
    c_pages()
    python_page()
    measurement_pages()


def setup(app):
    app.connect("builder-inited", builder_inited)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
