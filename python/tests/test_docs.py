import doctest
import inspect

import pytest

import keltra
from keltra import _adaptive, _convolver, _oneshot, _ring


def public_callables():
    for name in keltra.__all__:
        obj = getattr(keltra, name)
        if callable(obj):
            yield name, obj


@pytest.mark.parametrize("name,obj", list(public_callables()))
def test_public_callables_have_numpydoc_sections(name, obj):
    doc = inspect.getdoc(obj) or ""
    if inspect.isclass(obj):
        assert "Parameters\n----------" in doc, name
        for member, value in vars(obj).items():
            if not member.startswith("_") and (callable(value) or isinstance(value, property)):
                assert inspect.getdoc(value), f"{name}.{member}"
    else:
        assert "Parameters\n----------" in doc or "Returns\n-------" in doc, name


@pytest.mark.parametrize("module", [keltra, _convolver, _adaptive, _oneshot, _ring, "keltra.dask"])
def test_docstring_examples_run(module):
    if isinstance(module, str):
        module = pytest.importorskip(module, reason="Dask is not installed")
    failures, _ = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert failures == 0
