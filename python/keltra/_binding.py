"""The one loaded library, shared by the modules of the package."""

from . import _library

ffi, lib, library_path, library_version = _library.load()


def require(function):
    """Raises a clear error if the loaded library lacks an engine's function.

    The engines arrived after the first release, and a build may leave them
    out, so a library without them still serves the ring kernels.
    """
    try:
        getattr(lib, function)
    except AttributeError:
        raise RuntimeError(
            f"the loaded library {library_path} (version {library_version or 'unknown'}) "
            f"has no {function}; it was built without this engine or is too old") from None
