"""Builds libkeltra with CMake and ships it inside the package.

`pip install ./python` (or `pip wheel ./python`) from the repository runs
CMake on the repository (this folder's parent) with the programs and tests
off, and copies the library into the package as keltra/libkeltra.so.1,
which the package loads before any other copy. The wheel is then tagged
for this platform (py3-none-<platform>): it holds a compiled library, but
no Python extension, so any Python 3 can use it.

Environment:
  KELTRA_BUILD_LIBRARY=0     the package alone, without a library of its
                             own: it then loads the library installed into
                             its prefix, KELTRA_LIBRARY or the system's
                             (see keltra/_library.py);
  CMAKE_BUILD_PARALLEL_LEVEL jobs for the library's build (default: one
                             per core);
  KELTRA_CMAKE_ARGS          more arguments for CMake's configure step,
                             split on spaces (e.g. -DKELTRA_FFT=kissfft).

Everything else is in pyproject.toml.
"""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:          # without the wheel package pip cannot build wheels anyway
    bdist_wheel = None

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
LIBRARY = "libkeltra.so.1"


def bundling():
    return os.environ.get("KELTRA_BUILD_LIBRARY", "1") != "0"


def check_source():
    if not ((SOURCE / "CMakeLists.txt").is_file()
            and (SOURCE / "include" / "keltra" / "keltra.h").is_file()):
        raise SystemExit(
            f"keltra: the library's sources are not beside this package (looked for "
            f"{SOURCE}/CMakeLists.txt and {SOURCE}/include/keltra/keltra.h). Build from the "
            f"python/ folder of a keltra repository or source release, or set "
            f"KELTRA_BUILD_LIBRARY=0 to install the package alone and use a libkeltra "
            f"installed separately.")


def run(command):
    print("keltra:", " ".join(shlex.quote(str(c)) for c in command), flush=True)
    subprocess.run([str(c) for c in command], check=True)


class BuildPyWithLibrary(build_py):
    """build_py, then the library: CMake configure and build in the build
    folder, and a copy of the library into the package."""

    def run(self):
        super().run()
        if not bundling():
            return
        check_source()
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SystemExit("keltra: cmake is needed to build the library (Debian: apt-get "
                             "install cmake), or set KELTRA_BUILD_LIBRARY=0")
        build_dir = Path(self.get_finalized_command("build").build_temp).resolve() / "libkeltra"
        run([cmake, "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
             "-DKELTRA_BUILD_PROGRAMS=OFF", "-DKELTRA_BUILD_TESTS=OFF", "-DKELTRA_BUILD_PERF=OFF",
             *shlex.split(os.environ.get("KELTRA_CMAKE_ARGS", ""))])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        run([cmake, "--build", build_dir, "--target", "keltra", "--parallel", jobs])
        built = sorted(build_dir.rglob(LIBRARY))
        if not built:
            raise SystemExit(f"keltra: the build in {build_dir} made no {LIBRARY}")
        target = Path(self.build_lib) / "keltra" / LIBRARY
        target.parent.mkdir(parents=True, exist_ok=True)
        real = os.path.realpath(built[0])
        shutil.copyfile(real, target)
        os.chmod(target, 0o755)
        # The copy is named by its soname; its full version goes beside it.
        version = os.path.basename(real)[len("libkeltra.so."):] or None
        if version:
            (target.parent / (LIBRARY + ".version")).write_text(version + "\n")
        print(f"keltra: {os.path.realpath(built[0])} -> {target}", flush=True)


commands = {"build_py": BuildPyWithLibrary}

if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        """A wheel that holds the library is for this platform, any Python 3."""

        def finalize_options(self):
            super().finalize_options()
            if bundling():
                self.root_is_pure = False

        def get_tag(self):
            tag = super().get_tag()
            return ("py3", "none", tag[2]) if bundling() else tag

    commands["bdist_wheel"] = PlatformWheel

setup(cmdclass=commands)
