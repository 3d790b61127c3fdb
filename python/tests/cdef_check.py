"""Compares the package's cdef with the KELTRA_API declarations of the
public headers, both parsed by pycparser (cffi's own parser) and printed
back without parameter names.

The rules (problems() returns what breaks them):
- a function the cdef declares and a header declares must have the same
  signature (return type, parameter types, const included); the only
  exception is a function of _library.VOID_BEFORE_STATUS whose header still
  has the older form the entry names;
- a function the cdef declares that no header declares is pending (bound
  ahead of a library that will have it): allowed only while the library
  under test lacks it too;
- every function a header declares is in the cdef or in _library.UNBOUND;
  an UNBOUND entry no header declares is pending too, while the library
  lacks it.
"""

import re

from pycparser import c_ast, c_generator, c_parser

_PRELUDE = "typedef long int64_t; typedef int int32_t;\n"


def _strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def header_declarations(texts):
    """(typedefs, {name: declaration text}) from header texts."""
    typedefs, functions = [], {}
    for text in texts:
        text = _strip_comments(text)
        typedefs += re.findall(r"typedef\s+[^;{}]*;", text)
        for decl in re.findall(r"\bKELTRA_API\b([^;#]*;)", text):
            name = re.search(r"(\w+)\s*\(", decl).group(1)
            functions[name] = decl
    return typedefs, functions


def cdef_declarations(cdef):
    """(typedefs, {name: declaration text}) of the keltra_ functions of a cdef."""
    text = _strip_comments(cdef)
    typedefs = re.findall(r"typedef\s+[^;{}]*;", text)
    functions = {}
    for decl in re.findall(r"[^;{}]*\bkeltra_\w+\s*\([^;{}]*\)\s*;", text):
        decl = decl.strip()
        if decl.startswith("typedef"):
            continue
        functions[re.search(r"(keltra_\w+)\s*\(", decl).group(1)] = decl
    return typedefs, functions


def _anonymous(node):
    """Removes the parameter names of a FuncDecl, in place."""
    if node.args is None:
        return
    for param in node.args.params:
        inner = getattr(param, "type", None)
        while inner is not None and not isinstance(inner, c_ast.TypeDecl):
            inner = getattr(inner, "type", None)
        if inner is not None:
            inner.declname = None
        if isinstance(param, c_ast.Decl):
            param.name = None


def normalise(declarations, typedefs):
    """{name: signature without parameter names} of {name: declaration}."""
    prelude = _PRELUDE + "\n".join(dict.fromkeys(t for t in typedefs if "int64_t;" not in t
                                                 or "sample_count" in t)) + "\n"
    parser, generator = c_parser.CParser(), c_generator.CGenerator()
    out = {}
    for name, decl in declarations.items():
        ast = parser.parse(prelude + decl, filename=name)
        node = ast.ext[-1]
        _anonymous(node.type)
        node.name = name
        out[name] = " ".join(generator.visit(node).split())
    return out


def problems(header_texts, cdef, library_has, unbound, older_forms):
    """The rules broken, as readable lines (empty when all hold)."""
    h_typedefs, h_functions = header_declarations(header_texts)
    c_typedefs, c_functions = cdef_declarations(cdef)
    typedefs = h_typedefs + c_typedefs
    headers = normalise(h_functions, typedefs)
    cdef_sigs = normalise(c_functions, typedefs)
    older = normalise({n: d for n, d in older_forms.items()}, typedefs)
    found = []
    for name, sig in sorted(cdef_sigs.items()):
        if name in headers:
            if headers[name] != sig and older.get(name) != headers[name]:
                found.append(f"{name}: the header declares\n    {headers[name]}\n"
                             f"  the cdef\n    {sig}")
        elif library_has(name):
            found.append(f"{name}: the library exports it and the cdef declares it, "
                         f"but no header does")
    for name in sorted(headers):
        if name not in cdef_sigs and name not in unbound:
            found.append(f"{name}: a header declares it, the cdef does not "
                         f"(bind it, or list it in UNBOUND with the reason)")
    for name in sorted(unbound):
        if name not in headers and library_has(name):
            found.append(f"{name}: listed in UNBOUND, exported by the library, "
                         f"but no header declares it")
    return found
