"""Checks that a keltra wheel carries the libraries it needs:

    python check_wheel.py WHEEL

Every shared library in the wheel must have RUNPATH $ORIGIN, and each of
its NEEDED entries must be a file of the wheel's package folder or a C or
C++ runtime library (libc, libm, libstdc++, libgcc_s, the loader, libdl,
librt, libpthread). The wheel must hold libkeltra.so.1, the licence of
keltra and a licence file for each library it bundles. Prints what it
checked; exits non-zero with the reason otherwise.
"""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

RUNTIME = re.compile(r"(ld-linux[-\w]*|libc|libm|libdl|librt|libpthread|libstdc\+\+|libgcc_s)"
                     r"\.so(\.\d+)*")


def dynamic_section(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True,
                         text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", out)
    return needed, runpath


def main(wheel):
    failures = []
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as folder:
        names = archive.namelist()
        archive.extractall(folder)
        libraries = [n for n in names if n.startswith("keltra/") and ".so" in n
                     and not n.endswith(".version")]
        package_files = {n.split("/", 1)[1] for n in names if n.startswith("keltra/")}
        if "keltra/libkeltra.so.1" not in names:
            failures.append("no keltra/libkeltra.so.1")
        licences = [n for n in names if ".dist-info/licenses/" in n]
        if not any(n.endswith("/keltra.LICENSE") for n in licences):
            failures.append("no licence of keltra in .dist-info/licenses/")
        bundled = [n for n in libraries if not n.endswith("/libkeltra.so.1")]
        if len([n for n in licences if n.endswith(".copyright")]) < len(bundled):
            failures.append(f"{len(bundled)} bundled libraries but licence files only {licences}")
        for name in libraries:
            needed, runpath = dynamic_section(Path(folder) / name)
            if runpath != ["$ORIGIN"]:
                failures.append(f"{name}: RUNPATH {runpath}, expected ['$ORIGIN']")
            for entry in needed:
                if entry not in package_files and not RUNTIME.fullmatch(entry):
                    failures.append(f"{name} needs {entry}, which is neither in the wheel nor "
                                    f"a C/C++ runtime library")
            print(f"{name}: NEEDED {needed}, RUNPATH {runpath}")
    print("licences:", licences)
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main(sys.argv[1])
