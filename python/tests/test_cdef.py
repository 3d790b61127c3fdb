"""The cdef is a hand copy of the public headers: it must agree with them."""

from pathlib import Path

import numpy as np
import pytest

import keltra
from keltra import _binding, _library
from cdef_check import header_declarations, problems

HEADERS = Path(keltra.__file__).resolve().parent.parent.parent / "include" / "keltra"


def header_texts():
    texts = [p.read_text() for p in sorted(HEADERS.glob("*.h"))]
    if not texts:
        pytest.skip(f"no headers in {HEADERS} (the package is not used from its source tree)")
    return texts


def check(texts, cdef=_library._CDEF, library_has=_binding.exports):
    return problems(texts, cdef, library_has, _library.UNBOUND, _library.VOID_BEFORE_STATUS)


def test_cdef_agrees_with_the_headers():
    assert check(header_texts()) == []


def test_the_check_sees_every_kind_of_disagreement():
    texts = header_texts()
    joined = "\n".join(texts)
    assert "KELTRA_API float keltra_sdot(sample_count n, const float *x" in joined
    changed = [t.replace("KELTRA_API float keltra_sdot(sample_count n, const float *x",
                         "KELTRA_API float keltra_sdot(int32_t n, const float *x")
               .replace("KELTRA_API void keltra_sscal(", "KELTRA_API int keltra_sscal(")
               for t in texts]
    changed.append("KELTRA_API void keltra_new_thing(float *x);\n")
    found = "\n".join(check(changed))
    for name in ("keltra_sdot", "keltra_sscal", "keltra_new_thing"):
        assert name in found

    # A const dropped or added on a parameter is a difference too.
    const = [t.replace("const float *coef, sample_count n,\n", "float *coef, sample_count n,\n")
             for t in texts]
    assert any(c != t for c, t in zip(const, texts))
    assert "keltra_conv_create" in "\n".join(check(const))

    # A function bound ahead of the headers is pending while the library
    # lacks it, and an error once the library has it.
    pending = _library._CDEF + "int keltra_future_call(keltra_conv *conv);\n"
    assert check(texts, pending, library_has=lambda name: False) == []
    assert "keltra_future_call" in "\n".join(check(texts, pending, library_has=lambda name: True))


def test_unbound_functions_are_in_the_headers_or_pending():
    _, functions = header_declarations(header_texts())
    for name in _library.UNBOUND:
        assert name in functions or not _binding.exports(name), name


def test_statuses_read_as_the_headers_declare(monkeypatch, rng):
    """Where the tree's headers declare the int returns, the library built
    from them returns 0 for good calls: reading the status raises nothing."""
    _, functions = header_declarations(header_texts())
    if not functions.get("keltra_conv_process", "").lstrip().startswith("int"):
        pytest.skip("the headers still declare the void process calls")
    monkeypatch.setattr(_binding, "status_returned", True)
    x = rng.standard_normal(3000).astype(np.float32)
    with keltra.Convolver(np.ones(100)) as conv:
        conv.process(x)
    with keltra.AdaptiveFilter(100, block=100) as f:
        f.process(x, x)
        f.coefficients
    with keltra.ExactLMS(100, 1e-3, threads=1) as f:
        f.process(x, x)
        f.coefficients
