"""The package's build backend (PEP 517), kept in the tree and written with
the standard library only, so that `pip install ./python` and `pip wheel
./python` need nothing from a package index and no flag.

A wheel holds the package and, unless KELTRA_BUILD_LIBRARY=0, libkeltra
built with CMake from this folder's parent, with every library it links
beyond the C and C++ runtimes (OpenBLAS, the FFT library, the Fortran
runtime that OpenBLAS needs, ...), each with RUNPATH $ORIGIN (set with
patchelf) so that they find one another in the package whatever is
installed on the machine, and the licence of each (the copyright file of
the Debian package that owns it, and the common licences that file
refers to) in the wheel's .dist-info/licenses/. Such a wheel is for this
platform and any Python 3 (py3-none-<platform>): it holds no Python
extension. The package loads its own libkeltra.so.1 first
(keltra/_library.py).

Environment:
  KELTRA_BUILD_LIBRARY=0       the package alone (py3-none-any), which
                               loads the library installed into its prefix,
                               KELTRA_LIBRARY or the system's;
  KELTRA_LIBRARY_FILE          a libkeltra.so.1 built already, taken
                               instead of building one;
  KELTRA_BUNDLE_DEPENDENCIES=0 the library without the libraries it links,
                               which must then be installed on the machine;
  CMAKE_BUILD_PARALLEL_LEVEL   jobs for the library's build (default: one
                               per core);
  KELTRA_CMAKE_ARGS            more arguments for CMake's configure step,
                               split as a shell would (e.g.
                               -DKELTRA_FFT=kissfft).

CMake builds in build/libkeltra beside this file and keeps it, so a second
build is incremental.
"""

import base64
import hashlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
PACKAGE = "keltra"
LIBRARY = "libkeltra.so.1"

SUMMARY = ("numpy interface to libkeltra: streaming long-filter convolution, "
           "frequency-domain adaptive filtering, ring kernels")
REQUIRES_PYTHON = ">=3.9"
# Debian: python3-numpy, python3-cffi.
REQUIRES = ["numpy", "cffi"]
LICENSE = "BSD-3-Clause"

# Libraries every Linux system has in a compatible version: the C library
# and the loader, and the C++ and GCC runtimes. A wheel carries every other
# library its libraries need.
SYSTEM_LIBRARIES = re.compile(
    r"(linux-vdso|linux-gate|ld-linux[-\w]*|libc|libm|libdl|librt|libpthread|libstdc\+\+"
    r"|libgcc_s)\.so(\.\d+)*")


def _log(message):
    print(f"keltra: {message}", flush=True)


def _run(command, **kwargs):
    _log(" ".join(shlex.quote(str(c)) for c in command))
    return subprocess.run([str(c) for c in command], check=True, **kwargs)


def _version():
    text = (HERE / PACKAGE / "_version.py").read_text()
    match = re.search(r"""__version__\s*=\s*["']([^"']+)["']""", text)
    if not match:
        raise SystemExit(f"keltra: no __version__ in {HERE / PACKAGE / '_version.py'}")
    return match.group(1)


def _bundling():
    return os.environ.get("KELTRA_BUILD_LIBRARY", "1") != "0"


def _metadata(version):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {PACKAGE}",
        f"Version: {version}",
        f"Summary: {SUMMARY}",
        f"License: {LICENSE}",
        f"Requires-Python: {REQUIRES_PYTHON}",
        *(f"Requires-Dist: {r}" for r in REQUIRES),
        "Description-Content-Type: text/markdown",
    ]
    readme = HERE / "README.md"
    body = readme.read_text(encoding="utf-8") if readme.is_file() else ""
    return "\n".join(lines) + "\n\n" + body


def _tag():
    if not _bundling():
        return "py3-none-any"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"py3-none-{platform}"


def _dist_info(version):
    return f"{PACKAGE}-{version}.dist-info"


# --- the library ---------------------------------------------------------------

def _check_source():
    if not ((SOURCE / "CMakeLists.txt").is_file()
            and (SOURCE / "include" / "keltra" / "keltra.h").is_file()):
        raise SystemExit(
            f"keltra: the library's sources are not beside this package (looked for "
            f"{SOURCE}/CMakeLists.txt and {SOURCE}/include/keltra/keltra.h). Build from the "
            f"python/ folder of a keltra repository or source release, set KELTRA_LIBRARY_FILE "
            f"to a built {LIBRARY}, or set KELTRA_BUILD_LIBRARY=0 to install the package alone "
            f"and use a libkeltra installed separately.")


def _built_library():
    """The path of a built libkeltra.so.1: KELTRA_LIBRARY_FILE, or CMake's
    build in build/libkeltra."""
    given = os.environ.get("KELTRA_LIBRARY_FILE")
    if given:
        if not os.path.isfile(given):
            raise SystemExit(f"keltra: KELTRA_LIBRARY_FILE={given!r} names no file")
        return Path(given).resolve()
    _check_source()
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("keltra: cmake is needed to build the library (Debian: apt-get "
                         "install cmake), or set KELTRA_BUILD_LIBRARY=0")
    build_dir = HERE / "build" / "libkeltra"
    _run([cmake, "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
          "-DKELTRA_BUILD_PROGRAMS=OFF", "-DKELTRA_BUILD_TESTS=OFF", "-DKELTRA_BUILD_PERF=OFF",
          "-DKELTRA_BUILD_TOOLS=OFF", "-DKELTRA_BUILD_EXAMPLES=OFF",
          *shlex.split(os.environ.get("KELTRA_CMAKE_ARGS", ""))])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run([cmake, "--build", build_dir, "--target", "keltra", "--parallel", jobs])
    built = sorted(p for p in build_dir.rglob(LIBRARY) if "CMakeFiles" not in p.parts)
    if not built:
        raise SystemExit(f"keltra: the build in {build_dir} made no {LIBRARY}")
    return built[0]


def dependencies(library):
    """(soname, path) of every library that library loads, directly or
    not, beyond the system's (SYSTEM_LIBRARIES), as the loader resolves
    them (ldd)."""
    result = subprocess.run(["ldd", str(library)], check=True, capture_output=True, text=True)
    found = []
    for line in result.stdout.splitlines():
        match = re.match(r"\s*(\S+)\s+=>\s+(\S+)", line)
        if not match:
            continue
        name, path = match.groups()
        if SYSTEM_LIBRARIES.fullmatch(name):
            continue
        if path == "not":
            raise SystemExit(f"keltra: {library} needs {name}, which the loader cannot find")
        found.append((name, Path(path)))
    return found


def _debian_package(path):
    dpkg = shutil.which("dpkg-query")
    if dpkg is None:
        return None
    for candidate in (path, Path(os.path.realpath(path))):
        result = subprocess.run([dpkg, "-S", str(candidate)], capture_output=True, text=True)
        match = re.match(r"([^:,\s]+)", result.stdout)
        if result.returncode == 0 and match:
            return match.group(1)
    return None


def _licences(library_paths):
    """{name in licenses/: text} for the libraries: the copyright file of
    each one's Debian package, and the common licences those refer to."""
    files = {}
    for path in library_paths:
        package = _debian_package(path)
        copyright_file = Path("/usr/share/doc") / (package or "-") / "copyright"
        if package is None or not copyright_file.is_file():
            _log(f"warning: no licence found for {path} (not from a Debian package with a "
                 f"copyright file); the wheel goes without it")
            continue
        text = copyright_file.read_text(encoding="utf-8", errors="replace")
        files[f"{package}.copyright"] = text
        for common in set(re.findall(r"/usr/share/common-licenses/([\w.+-]+)", text)):
            common_file = Path("/usr/share/common-licenses") / common
            if common_file.is_file():
                files[f"common-licenses/{common}"] = common_file.read_text(
                    encoding="utf-8", errors="replace")
    return files


def _set_runpath(path):
    patchelf = shutil.which("patchelf")
    if patchelf is None:
        raise SystemExit("keltra: patchelf is needed to bundle the libraries libkeltra links "
                         "(Debian: apt-get install patchelf), or set "
                         "KELTRA_BUNDLE_DEPENDENCIES=0 to rely on the machine's")
    _run([patchelf, "--set-rpath", "$ORIGIN", path])


def _library_files(staging):
    """Builds (or takes) the library, copies it and what it links into
    staging/keltra, and returns the licences' files for the wheel."""
    library = _built_library()
    target = staging / PACKAGE / LIBRARY
    real = Path(os.path.realpath(library))
    shutil.copyfile(real, target)
    os.chmod(target, 0o755)
    # The copy is named by its soname; its full version goes beside it.
    version = real.name[len("libkeltra.so."):] if real.name.startswith("libkeltra.so.") else ""
    if version:
        (staging / PACKAGE / (LIBRARY + ".version")).write_text(version + "\n")
    licences = {"keltra.LICENSE": (SOURCE / "LICENSE").read_text(encoding="utf-8")} \
        if (SOURCE / "LICENSE").is_file() else {}
    if os.environ.get("KELTRA_BUNDLE_DEPENDENCIES", "1") == "0":
        return licences
    bundled = dependencies(real)
    for name, path in bundled:
        copy = staging / PACKAGE / name
        shutil.copyfile(os.path.realpath(path), copy)
        os.chmod(copy, 0o755)
        _set_runpath(copy)
        _log(f"bundled {path} as {PACKAGE}/{name}")
    _set_runpath(target)
    licences.update(_licences([path for _, path in bundled]))
    return licences


# --- the wheel -----------------------------------------------------------------

def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _zip_time():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))   # 1980-01-01
    return time.gmtime(max(epoch, 315532800))[:6]


def _package_files(root):
    """(name in the wheel, path) of the package's files under root."""
    out = []
    for path in sorted((root / PACKAGE).rglob("*")):
        if path.is_dir() or "__pycache__" in path.parts or path.suffix in (".pyc", ".pyo"):
            continue
        out.append((path.relative_to(root).as_posix(), path))
    return out


def _write_wheel(wheel_directory, staging, licences, version):
    dist_info = _dist_info(version)
    tag = _tag()
    name = f"{PACKAGE}-{version}-{tag}.whl"
    metadata = _metadata(version)
    for licence in sorted(licences):
        metadata = metadata.replace("\n\n", f"\nLicense-File: {licence}\n\n", 1)
    entries = [(n, p.read_bytes(), os.access(p, os.X_OK)) for n, p in _package_files(staging)]
    entries += [(f"{dist_info}/licenses/{n}", t.encode("utf-8"), False)
                for n, t in sorted(licences.items())]
    wheel = (f"Wheel-Version: 1.0\nGenerator: keltra_backend\n"
             f"Root-Is-Purelib: {'false' if _bundling() else 'true'}\nTag: {tag}\n")
    entries += [(f"{dist_info}/METADATA", metadata.encode("utf-8"), False),
                (f"{dist_info}/WHEEL", wheel.encode("utf-8"), False)]
    record = "".join(_record_line(n, d) + "\n" for n, d, _ in entries)
    record += f"{dist_info}/RECORD,,\n"
    entries.append((f"{dist_info}/RECORD", record.encode("utf-8"), False))
    path = Path(wheel_directory) / name
    partial = path.with_suffix(".partial")
    when = _zip_time()
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data, executable in entries:
            info = zipfile.ZipInfo(entry, when)
            info.external_attr = (0o755 if executable else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    os.replace(partial, path)
    _log(f"wrote {path}")
    return name


# --- PEP 517 hooks ---------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    folder = Path(metadata_directory) / _dist_info(version)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata(version), encoding="utf-8")
    return folder.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    Path(wheel_directory).mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="keltra-wheel-") as temporary:
        staging = Path(temporary)
        shutil.copytree(HERE / PACKAGE, staging / PACKAGE,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "libkeltra.so*",
                                                      "*.so", "*.so.*"))
        licences = _library_files(staging) if _bundling() else {}
        return _write_wheel(wheel_directory, staging, licences, version)


def build_sdist(sdist_directory, config_settings=None):
    """The package's folder alone: it builds the package without a library
    of its own (KELTRA_BUILD_LIBRARY=0), or with KELTRA_LIBRARY_FILE."""
    version = _version()
    base = f"{PACKAGE}-{version}"
    name = f"{base}.tar.gz"
    Path(sdist_directory).mkdir(parents=True, exist_ok=True)
    members = [p for p in [HERE / "pyproject.toml", HERE / "README.md", Path(__file__).resolve()]
               if p.is_file()]
    members += [p for _, p in _package_files(HERE) if not p.name.startswith("libkeltra.so")]
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for path in members:
            archive.add(path, f"{base}/{path.relative_to(HERE).as_posix()}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(version).encode("utf-8")
        info.size = len(data)
        info.mode = 0o644
        archive.addfile(info, io.BytesIO(data))
    return name


if __name__ == "__main__":            # python keltra_backend.py DIRECTORY: a wheel there
    print(build_wheel(sys.argv[1] if len(sys.argv) > 1 else "dist"))
