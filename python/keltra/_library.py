"""Finding and loading libkeltra.so.1 through cffi's ABI mode.

The library is looked for in this order; the first that applies is used:

0. The package's own copy, keltra/libkeltra.so.1, which `pip install
   ./python` builds and puts there (keltra_backend.py).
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

# The declarations of the C library this package binds, as the headers in
# include/keltra/ write them (parameter names aside). tests/test_cdef.py
# compares the two: every function here must match its header, and every
# header function must be here or in UNBOUND. Functions declared here that
# a library lacks (an engine left out of the build, or an older library)
# stay unbound: calling one raises AttributeError, which require() turns
# into a clear error.
_CDEF = """
typedef int64_t sample_count;

const char *keltra_version(void);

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

typedef struct keltra_convm keltra_convm;
keltra_convm *keltra_convm_create(const float *coef, sample_count n, sample_count inputs,
                                  sample_count outputs, sample_count block);
int keltra_convm_process(const float *const *in, float *const *out, sample_count count,
                         keltra_convm *m);
void keltra_convm_reset(keltra_convm *m);
void keltra_convm_destroy(keltra_convm *m);

typedef struct keltra_fdaf keltra_fdaf;
keltra_fdaf *keltra_fdaf_create(sample_count n, sample_count block, float step);
int keltra_fdaf_process(const float *x, const float *d, float *y, sample_count count, keltra_fdaf *f);
int keltra_fdaf_coefficients(float *coef, keltra_fdaf *f);
int keltra_fdaf_set_step(keltra_fdaf *f, float step);
int keltra_fdaf_set_coefficients(keltra_fdaf *f, const float *coef);
void keltra_fdaf_reset(keltra_fdaf *f);
void keltra_fdaf_destroy(keltra_fdaf *f);

typedef struct keltra_elms keltra_elms;
keltra_elms *keltra_elms_create(sample_count n, float mu, int32_t threads);
int keltra_elms_process(const float *x, const float *d, float *y, sample_count count, keltra_elms *f);
int keltra_elms_coefficients(float *coef, keltra_elms *f);
int keltra_elms_set_step(keltra_elms *f, float step, int normalized);
int keltra_elms_set_coefficients(keltra_elms *f, const float *coef);
void keltra_elms_reset(keltra_elms *f);
void keltra_elms_destroy(keltra_elms *f);

typedef struct keltra_aec keltra_aec;
keltra_aec *keltra_aec_create(sample_count rate, sample_count tail, sample_count max_delay,
                              unsigned flags);
int keltra_aec_process(const float *far, const float *near, float *out, sample_count count,
                       keltra_aec *a);
sample_count keltra_aec_latency(keltra_aec *a);
double keltra_aec_delay(keltra_aec *a);
double keltra_aec_drift(keltra_aec *a);
double keltra_aec_erle(keltra_aec *a);
sample_count keltra_aec_path_length(keltra_aec *a);
int keltra_aec_path(float *path, sample_count n, keltra_aec *a);
void keltra_aec_reset(keltra_aec *a);
void keltra_aec_destroy(keltra_aec *a);
"""

# Header functions deliberately left without a binding, and why.
UNBOUND = {
    "keltra_scopy": "numpy.copyto does that",
    # Filter swaps while a stream runs: a real-time feature, not offered here
    # (a new Convolver, or set_coefficients on the adaptive filters, serves
    # Python's users).
    "keltra_conv_filter_create": "real-time filter swaps",
    "keltra_conv_filter_destroy": "real-time filter swaps",
    "keltra_conv_swap": "real-time filter swaps",
    "keltra_conv_fade_start": "real-time filter swaps",
    "keltra_convm_filter_create": "real-time filter swaps",
    "keltra_convm_swap": "real-time filter swaps",
    "keltra_convm_fade_start": "real-time filter swaps",
    # Worker threads serve a real-time stream's bound per call; Python's
    # calls are large blocks, which the calling thread runs best.
    "keltra_conv_set_workers": "real-time worker threads",
    "keltra_conv_late_jobs": "real-time worker threads",
    "keltra_conv_worker_priority": "real-time worker threads",
    "keltra_convm_set_workers": "real-time worker threads",
    "keltra_convm_late_jobs": "real-time worker threads",
    "keltra_convm_worker_priority": "real-time worker threads",
}

# Libraries before 1.2 declared these void (and the two coefficient calls
# took a const handle). The cdef declares what 1.2 returns: reading the
# register of a void function as int is harmless on the supported ABIs, as
# long as the value is ignored, so the status is read only from 1.2 on
# (see status_returned).
STATUS_SINCE = (1, 2)
VOID_BEFORE_STATUS = {
    "keltra_conv_process": "void keltra_conv_process(const float *, float *, sample_count, keltra_conv *);",
    "keltra_elms_process":
        "void keltra_elms_process(const float *, const float *, float *, sample_count, keltra_elms *);",
    "keltra_fdaf_coefficients": "void keltra_fdaf_coefficients(float *, const keltra_fdaf *);",
    "keltra_elms_coefficients": "void keltra_elms_coefficients(float *, const keltra_elms *);",
}

_DLADDR = """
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
    own = Path(package_dir) / SONAME
    if own.is_file():
        return str(own)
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
    ffi.cdef(_DLADDR)
    package_dir = Path(__file__).resolve().parent
    target = _choose(package_dir, os.environ)
    try:
        lib = ffi.dlopen(target)
    except OSError as error:
        hint = ""
        if target == SONAME:
            tried = ", ".join(str(c) for c in prefix_candidates(package_dir))
            hint = (f" Looked in the package ({package_dir / SONAME}), beside it"
                    f" ({tried or 'it is not installed in a prefix'}),"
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
    try:
        version = ffi.string(lib.keltra_version()).decode("ascii", "replace")
    except AttributeError:          # before keltra_version(): the file's name
        version = _version_of(path)
        recorded = Path(path).with_name(SONAME + ".version")
        if os.path.basename(path) == SONAME and recorded.is_file():
            # The package's own copy, named by its soname: the build backend wrote
            # the full version beside it.
            version = recorded.read_text().strip() or version
    return ffi, lib, path, version


def version_tuple(version):
    """(1, 2, 0) for '1.2.0' (leading numbers only); () for None."""
    if not version:
        return ()
    return tuple(int(part) for part in re.findall(r"\d+", version.split("-")[0])[:3])
