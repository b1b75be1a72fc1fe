# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The module's public names: each has a docstring, and the .pyi stub describes exactly these."""
import ast
import inspect
from pathlib import Path

import tessavo
from helpers import SOURCE_DIR


def public(names):
    return {n for n in names if not n.startswith("_")}


def module_names():
    """{name: set of public member names for a class, else None}."""
    return {n: public(vars(getattr(tessavo, n))) if inspect.isclass(getattr(tessavo, n)) else None
            for n in public(dir(tessavo))}


def stub_names(path):
    names = {}
    for node in ast.parse(Path(path).read_text()).body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AnnAssign)):
                    members.add(item.name if isinstance(item, ast.FunctionDef) else item.target.id)
            names[node.name] = public(members)
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
    return {n: m for n, m in names.items() if not n.startswith("_")}


def test_every_public_name_has_a_docstring():
    assert tessavo.__doc__
    for name, members in module_names().items():
        value = getattr(tessavo, name)
        assert value.__doc__ and value.__doc__.strip(), name
        for member in members or ():
            assert getattr(value, member).__doc__, f"{name}.{member}"


def test_stub_matches_the_module():
    expected = {"logic_error", "runtime_error", "Setpoint", "MultiFlattopLimits", "canonicalPhaseDefinition",
                "computeRotationTables"}
    assert set(module_names()) == expected
    assert stub_names(SOURCE_DIR / "python" / "tessavo.pyi") == module_names()
