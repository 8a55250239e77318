# SPDX-License-Identifier: GPL-2.0
"""The module's face: its stubs name what it has, help() documents it, its
errors are the OSError and TimeoutError that Python code catches."""
import ast
import errno
import os
import pydoc

import kyra

STUBS = os.path.join(os.path.dirname(kyra.__file__), "kyra.pyi")


def stub_names():
    """Top-level names of kyra.pyi, and the members of each class in it."""
    tree = ast.parse(open(STUBS).read())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top.add(node.name)
        elif isinstance(node, (ast.AnnAssign,)):
            top.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {
                n.name if isinstance(n, (ast.FunctionDef, ast.ClassDef)) else n.target.id
                for n in node.body if isinstance(n, (ast.FunctionDef, ast.ClassDef, ast.AnnAssign))}
    return top, members


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_stubs_name_what_the_module_has():
    top, members = stub_names()
    module = public(vars(kyra)) - {"annotations"}
    assert public(top) == module
    for cls in ("Board", "Identity", "Span", "SlotStatus", "Scan", "ScanBlock", "ScanChannel", "ScanTrigger",
                "ScanStatus"):
        assert public(members[cls]) == public(vars(getattr(kyra, cls))), cls
    for cls in ("Adc", "AdcRange", "Coding", "DacRange", "DacSetup", "LineKind", "TimerMode", "ScanSource",
                "Overflow"):
        assert members[cls] == set(getattr(kyra, cls).__members__), cls
    for outer, inner in (("ScanTrigger", kyra.ScanTrigger.Kind), ("ScanStatus", kyra.ScanStatus.State)):
        tree = ast.parse(open(STUBS).read())
        cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == outer)
        enum = next(n for n in cls.body if isinstance(n, ast.ClassDef))
        assert {n.target.id for n in enum.body} == set(inner.__members__), outer


def test_help_documents_every_board_member():
    text = pydoc.render_doc(kyra.Board, renderer=pydoc.plaintext)
    assert "with kyra.Board(0) as board" in text
    for name in public(vars(kyra.Board)):
        doc = getattr(kyra.Board, name).__doc__ or ""
        assert doc.strip(), name


def test_help_documents_the_scan():
    assert "with board.scan(" in pydoc.render_doc(kyra.Scan, renderer=pydoc.plaintext)
    for name in public(vars(kyra.Scan)) - {"FLAG_TRIGGER", "FLAG_PRETRIGGER", "FLAG_GAP", "MAX_CHANNELS",
                                          "MAX_BUFFER"}:
        assert (getattr(kyra.Scan, name).__doc__ or "").strip(), name
    assert "straight into these NumPy arrays" in kyra.ScanBlock.__doc__


def test_error_types():
    assert issubclass(kyra.Error, OSError)
    assert issubclass(kyra.TimeoutError, kyra.Error)
    assert issubclass(kyra.TimeoutError, TimeoutError)
    e = kyra.Error(errno.EBUSY, "x")
    assert type(e) is kyra.Error and e.errno == errno.EBUSY


def test_version():
    assert kyra.__version__.count(".") >= 1
