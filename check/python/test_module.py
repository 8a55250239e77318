# SPDX-License-Identifier: GPL-2.0
"""The module's face: its stubs name what it has, help() documents it, its
errors are the OSError and TimeoutError that Python code catches."""
import ast
import errno
import os
import pydoc
import re

import pytest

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
    for cls in ("Adc", "AdcRange", "Coding", "DacRange", "DacSetup", "Delivery", "LineKind", "TimerMode",
                "ScanSource", "Overflow"):
        assert members[cls] == set(getattr(kyra, cls).__members__), cls
    for outer, inner in (("ScanTrigger", kyra.ScanTrigger.Kind), ("ScanStatus", kyra.ScanStatus.State)):
        tree = ast.parse(open(STUBS).read())
        cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == outer)
        enum = next(n for n in cls.body if isinstance(n, ast.ClassDef))
        assert {n.target.id for n in enum.body} == set(inner.__members__), outer


HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "kyra", "kyra.hpp")

# What the C++ API has that the module leaves out on purpose.
CXX_ONLY = {
    "": {"Error", "TimeoutError",      # kyra.Error, kyra.TimeoutError (OSError's)
         "InterruptCount",             # the *_with_time methods return (count, latest)
         "version",                    # kyra.__version__
         "ScanData",                   # the caller's arrays: a ScanBlock holds NumPy arrays
         "ScanSettings",               # board.scan() takes them as keyword arguments
         "state_name"},                # ScanStatus.state is an enum with its name
    "Board": {"Board", "Impl",         # construction, the private part
              "Duration"},             # times are float seconds
    "Scan": {"Scan", "Duration",       # made by board.scan(); times are float seconds
             "State", "settings",      # the state is ScanStatus's; the settings as passed
             "node",                   # the board's
             "read_codes"},            # a block holds codes and volts both
    "ScanChannel": {"is_adc"},         # its source says so
    "ScanStatus": {"active"},          # its state says so
}


def cxx_names():
    """The C++ API's names from kyra.hpp: the namespace's functions, types
    and constants; each class's or struct's public members; each enum's
    values."""
    text = re.sub(r"//[^\n]*", "", open(HEADER).read())
    text = text[text.index("namespace kyra {"):]
    body = lambda start: text[start:text.index("\n};", start)]
    top, members = set(), {}
    for m in re.finditer(r"^enum class (\w+)[^{]*\{([^}]*)\}", text, re.M):
        top.add(m.group(1))
        members[m.group(1)] = set(re.findall(r"(\w+)\s*(?:=[^,]*)?(?:,|$)", m.group(2).strip()))
    for m in re.finditer(r"^(class|struct) (\w+)\b[^;{]*\{", text, re.M):
        top.add(m.group(2))
        part = body(m.end())
        if m.group(1) == "class":
            part = part.split("private:")[0]
        nested = re.sub(r"enum class \w+ \{[^}]*\};", "", part, flags=re.S)
        names = set(re.findall(r"[\w:>&*\s]\b(\w+)\s*\(", nested))
        names |= set(re.findall(r"^\s*[\w:<>]+(?:\s*<[^>]*>)?\s+(\w+);", nested, re.M))
        names |= set(re.findall(r"enum class (\w+)", part))
        names |= set(re.findall(r"^\s*(?:class|using) (\w+)", nested, re.M))
        members[m.group(2)] = names - {"operator", "const", "explicit", "noexcept", "override", "return"}
    outer = re.sub(r"^(class|struct) \w+\b[^;{]*\{.*?\n\};", "", text, flags=re.M | re.S)
    top |= set(re.findall(r"^[\w:<>\s*]+?\b(\w+)\((?!\))?[^;]*\)\s*(?:noexcept)?;", outer, re.M))
    top |= set(re.findall(r"^constexpr \w+ (\w+) =", outer, re.M))
    return top, members


def test_module_has_what_the_cxx_api_has():
    """A member of the C++ API missing from the module (and so from the
    stubs, which the test above holds to the module) is named here."""
    if not os.path.exists(HEADER):
        pytest.skip("no include/kyra/kyra.hpp beside the tests")
    top, members = cxx_names()
    assert {"Board", "probe", "dac_code", "SlotStatus", "Delivery"} <= top   # the parser sees them
    missing = sorted(top - CXX_ONLY[""] - public(vars(kyra)))
    for cls, names in members.items():
        if cls in CXX_ONLY[""]:
            continue
        target = getattr(kyra, cls, None) or getattr(kyra.SlotStatus, cls, None)
        if target is None:
            continue   # reported above
        have = set(getattr(target, "__members__", {})) | public(vars(target))
        missing += [f"{cls}.{n}" for n in sorted(names - CXX_ONLY.get(cls, set()) - have)]
    assert missing == []


def test_help_documents_every_board_member():
    text = pydoc.render_doc(kyra.Board, renderer=pydoc.plaintext)
    assert "with kyra.Board(0) as board" in text
    for name in public(vars(kyra.Board)):
        doc = getattr(kyra.Board, name).__doc__ or ""
        assert doc.strip(), name


def test_help_documents_the_scan():
    assert "with board.scan(" in pydoc.render_doc(kyra.Scan, renderer=pydoc.plaintext)
    for name in public(vars(kyra.Scan)) - {"FLAG_TRIGGER", "FLAG_PRETRIGGER", "FLAG_GAP", "FLAG_LATE",
                                          "MAX_CHANNELS", "MAX_BUFFER"}:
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
