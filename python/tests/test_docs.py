import doctest
import inspect
import re
from pathlib import Path

import pytest

import keltra
from keltra import _adaptive, _convolver, _echo, _oneshot, _ring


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


@pytest.mark.parametrize("module", [keltra, _convolver, _adaptive, _echo, _oneshot, _ring, "keltra.dask"])
def test_docstring_examples_run(module):
    if isinstance(module, str):
        module = pytest.importorskip(module, reason="Dask is not installed")
    failures, _ = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert failures == 0


# The Python blocks of the README and the guides (fenced "```python"; the
# ones shown but not run are "{code-block} python") run as they are.
REPO = Path(__file__).resolve().parents[2]
PAGES = [REPO / "README.md", *sorted((REPO / "docs" / "guides").glob("*.md"))]


def python_blocks():
    for page in PAGES:
        blocks = re.findall(r"^```python\n(.*?)^```", page.read_text(), re.S | re.M)
        for number, block in enumerate(blocks, 1):
            yield pytest.param(block, id=f"{page.relative_to(REPO)}-{number}")


@pytest.mark.parametrize("block", list(python_blocks()))
def test_documented_python_runs(block, tmp_path, monkeypatch):
    if "dask" in block:
        pytest.importorskip("dask.array", reason="Dask is not installed")
    monkeypatch.chdir(tmp_path)
    exec(compile(block, "<documented block>", "exec"), {"__name__": "documented"})


def heading_anchor(title):
    """The anchor MyST gives a heading (its slug, as GitHub makes it)."""
    title = re.sub(r"[`*]", "", title.strip()).lower()
    return re.sub(r"\s", "-", re.sub(r"[^\w\s-]", "", title))


def test_readme_links_resolve():
    text = (REPO / "README.md").read_text()
    links = re.findall(r"\]\(([^)\s]+)\)", text)
    assert links
    for link in links:
        if re.match(r"[a-z]+:", link):
            continue
        path, _, anchor = link.partition("#")
        target = REPO / path
        assert target.is_file(), f"README.md links to {path}, which does not exist"
        if anchor:
            headings = re.findall(r"^#+ (.*)$", target.read_text(), re.M)
            assert anchor in {heading_anchor(h) for h in headings}, \
                f"README.md links to {link}: no such heading in {path}"
