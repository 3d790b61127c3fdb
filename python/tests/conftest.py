import zlib

import numpy as np
import pytest

import keltra
from keltra import _binding


def _has(function):
    try:
        getattr(_binding.lib, function)
        return True
    except AttributeError:
        return False


# A library configured without an engine still serves everything else.
needs_conv = pytest.mark.skipif(not _has("keltra_conv_create"),
                                reason=f"{keltra.library_path} has no keltra_conv engine")
needs_fdaf = pytest.mark.skipif(not _has("keltra_fdaf_create"),
                                reason=f"{keltra.library_path} has no keltra_fdaf engine")


@pytest.fixture
def rng(request):
    # Reproducible per test, different between tests.
    return np.random.default_rng(zlib.crc32(request.node.nodeid.encode()))
needs_elms = pytest.mark.skipif(not _has("keltra_elms_create"),
                                reason=f"{keltra.library_path} has no keltra_elms engine")
needs_aec = pytest.mark.skipif(not _has("keltra_aec_create"),
                               reason=f"{keltra.library_path} has no keltra_aec engine")


def needs(function):
    """Skips a test of a feature whose C function the loaded library lacks
    (it arrives with a newer library)."""
    return pytest.mark.skipif(not _has(function),
                              reason=f"{keltra.library_path} has no {function} yet")
