"""Finding and loading libkeltra.so.1 through cffi's ABI mode.

The library is looked for in this order; the first that applies is used:

1. Beside the package's own installation. When the package lies in a site
   folder of a prefix (<prefix>/lib/pythonX.Y/site-packages, .../dist-packages,
   <prefix>/lib/python3/dist-packages, or Debian pip's
   <prefix>/local/lib/pythonX.Y/dist-packages), the library installed into
   the same prefix is taken: <prefix>/lib, <prefix>/lib64 and
   <prefix>/lib/<multiarch> (for a Debian pip prefix <prefix>/local, both
   <prefix>/local and <prefix>). A package and a library installed together
   stay a matched pair whatever the environment says.
2. The file named by the environment variable KELTRA_LIBRARY, for a package
   used from the source tree (tests, build trees). Set but pointing at no
   file is an error, never a silent fall-through.
3. The dynamic loader's own search for libkeltra.so.1 (LD_LIBRARY_PATH,
   ld.so.cache, the system folders).

Whatever was loaded, library_path names the file (as the loader reports it)
and library_version the version of the file it resolves to.
"""

import os
import re
import sysconfig
from pathlib import Path

import cffi

SONAME = "libkeltra.so.1"
ENVIRONMENT_OVERRIDE = "KELTRA_LIBRARY"

_CDEF = """
typedef int64_t sample_count;

float keltra_fir(float x, float *ring, const float *coef, sample_count n, sample_count *pos);
void keltra_put_lms_buf(float x, float *ring, sample_count n, sample_count *pos);
float keltra_get_fir_lms_buf(const float *ring, sample_count k, sample_count n, sample_count pos);
void keltra_lms(float *coef, float step, const float *ring, sample_count n, sample_count pos);
void keltra_cor(const float *x, const float *y, float *r, sample_count n, sample_count max_lag);

void keltra_sscal(sample_count n, float alpha, float *x);
float keltra_sasum(sample_count n, const float *x);
float keltra_snrm2(sample_count n, const float *x);
void keltra_saxpy(sample_count n, float alpha, const float *x, float *y);
float keltra_sdot(sample_count n, const float *x, const float *y);

int32_t keltra_get_num_procs(void);
int32_t keltra_get_num_threads(void);
void keltra_set_num_threads(int32_t count);

typedef struct keltra_conv keltra_conv;
keltra_conv *keltra_conv_create(const float *coef, sample_count n, sample_count block);
int keltra_conv_process(const float *in, float *out, sample_count count, keltra_conv *conv);
void keltra_conv_reset(keltra_conv *conv);
void keltra_conv_destroy(keltra_conv *conv);

typedef struct keltra_fdaf keltra_fdaf;
keltra_fdaf *keltra_fdaf_create(sample_count n, sample_count block, float step);
int keltra_fdaf_process(const float *x, const float *d, float *y, sample_count count, keltra_fdaf *f);
int keltra_fdaf_coefficients(float *coef, keltra_fdaf *f);
void keltra_fdaf_reset(keltra_fdaf *f);
void keltra_fdaf_destroy(keltra_fdaf *f);

typedef struct {
    const char *dli_fname;
    void *dli_fbase;
    const char *dli_sname;
    void *dli_saddr;
} Dl_info;
int dladdr(const void *addr, Dl_info *info);
"""

_SITE_FOLDER = re.compile(r"python3(\.\d+)?")


def prefix_candidates(package_dir):
    """Library files a package installed in package_dir would share a prefix with."""
    site = Path(package_dir).parent
    version_dir = site.parent
    lib_dir = version_dir.parent
    if (site.name not in ("site-packages", "dist-packages")
            or not _SITE_FOLDER.fullmatch(version_dir.name)
            or lib_dir.name not in ("lib", "lib64")):
        return []
    prefixes = [lib_dir.parent]
    if lib_dir.parent.name == "local":
        prefixes.append(lib_dir.parent.parent)
    lib_dirs = ["lib", "lib64"]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        lib_dirs.append("lib/" + multiarch)
    return [prefix / d / SONAME for prefix in prefixes for d in lib_dirs]


def _choose(package_dir, environ):
    """What to hand to dlopen: an existing file, or the bare SONAME."""
    for candidate in prefix_candidates(package_dir):
        if candidate.is_file():
            return str(candidate)
    override = environ.get(ENVIRONMENT_OVERRIDE)
    if override:
        if not os.path.isfile(override):
            raise ImportError(
                f"keltra: {ENVIRONMENT_OVERRIDE}={override!r} names no file; "
                f"point it at a built {SONAME} or unset it")
        return os.path.abspath(override)
    return SONAME


def _version_of(path):
    """'1.2.0' for a path that resolves to libkeltra.so.1.2.0, else None."""
    match = re.fullmatch(r"libkeltra\.so\.(\d+(?:\.\d+)*)", os.path.basename(os.path.realpath(path)))
    return match.group(1) if match else None


def load():
    """Returns (ffi, lib, library_path, library_version)."""
    ffi = cffi.FFI()
    ffi.cdef(_CDEF)
    package_dir = Path(__file__).resolve().parent
    target = _choose(package_dir, os.environ)
    try:
        lib = ffi.dlopen(target)
    except OSError as error:
        hint = ""
        if target == SONAME:
            tried = ", ".join(str(c) for c in prefix_candidates(package_dir))
            hint = (f" Looked beside the package ({tried or 'it is not installed in a prefix'}),"
                    f" in ${ENVIRONMENT_OVERRIDE} (unset) and through the loader's search:"
                    f" install the library into the package's prefix or set"
                    f" {ENVIRONMENT_OVERRIDE} to the file.")
        raise ImportError(f"keltra: cannot load {target}: {error}.{hint}") from None
    # The loader knows which file it mapped; ask it through a function we bound.
    libc = ffi.dlopen(None)
    info = ffi.new("Dl_info *")
    if not libc.dladdr(ffi.cast("void *", ffi.addressof(lib, "keltra_sdot")), info) \
            or info.dli_fname == ffi.NULL:
        raise ImportError(f"keltra: loaded {target} but the loader cannot say from where")
    path = os.fsdecode(ffi.string(info.dli_fname))
    return ffi, lib, path, _version_of(path)
