#!/usr/bin/env python3
"""Checks a built docs site for a reference entry of every public name:
every keltra_* function declared with KELTRA_API in include/keltra/*.h (and
a page per header), every name of keltra.__all__ with the public methods
and properties of its classes (inherited ones included), and every public function of keltra.dask.
Reads the site's objects.inv. Names what is missing and exits 1.

    KELTRA_LIBRARY=build/lib/x86_64-linux-gnu/libkeltra.so.1 PYTHONPATH=python \\
        /usr/bin/python3 docs/check_reference.py build/docs/html
"""

import importlib
import inspect
import posixpath
import re
import sys
from pathlib import Path

from sphinx.util.inventory import InventoryFile

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "docs" / "_ext"))
from keltra_docs import public_python_names  # noqa: E402  (the names the reference shows)


def inventory(html_dir):
    with open(Path(html_dir) / "objects.inv", "rb") as stream:
        return InventoryFile.load(stream, "", posixpath.join)


def api_functions(header):
    """The keltra_* functions header declares with KELTRA_API."""
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", header.read_text(), flags=re.S)
    return re.findall(r"\bKELTRA_API\b[^;{}]*?\b(keltra_\w+)\s*\(", text)


def missing_c(entries):
    functions = set(entries.get("c:function", {}))
    pages = set(entries.get("std:doc", {}))
    missing = []
    headers = sorted((REPO / "include" / "keltra").glob("*.h"))
    for header in headers:
        if f"_generated/c/{header.stem}" not in pages:
            missing.append(f"the page of include/keltra/{header.name}")
        declared = api_functions(header)
        missing += [f"C function {name} (include/keltra/{header.name})"
                    for name in declared if name not in functions]
    return missing, len(headers)


def missing_python(entries):
    documented = {name for role, names in entries.items() if role.startswith("py:")
                  for name in names}
    missing, count = [], 0
    for module, name, value in public_python_names():
        wanted = [f"{module}.{name}"]
        if inspect.isclass(value):
            wanted += [f"{module}.{name}.{member}" for member in dir(value)
                       if not member.startswith("_")
                       and (callable(getattr(value, member))
                            or isinstance(inspect.getattr_static(value, member), property))]
        count += len(wanted)
        missing += [f"Python {full}" for full in wanted if full not in documented]
    return missing, count


def main(html_dir):
    entries = inventory(html_dir)
    c_missing, headers = missing_c(entries)
    py_missing, names = missing_python(entries)
    missing = c_missing + py_missing
    for line in missing:
        print(f"no reference entry: {line}", file=sys.stderr)
    if missing:
        return 1
    print(f"reference complete: {headers} headers, "
          f"{len(entries.get('c:function', {}))} C functions, {names} Python names")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
