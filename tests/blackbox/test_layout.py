"""The folders of src/ are the architecture: each includes only from itself and
the folders below it, and the proxy and the admin service never include each
other."""
import os
import re

import pytest

from conftest import ROOT

# The source tree.
pytestmark = pytest.mark.one_data_path

# Each folder with the folders it may include from, besides itself.
ALLOWED = {
    "common": set(),
    "net": {"common"},
    "backends": {"common", "net"},
    "proxy": {"common", "net", "backends"},
    "admin": {"common", "net", "backends"},
    "main": {"common", "net", "backends", "proxy", "admin"},
}


def project_includes(folder):
    """(file, included folder) for every project header a source file includes."""
    path = os.path.join(ROOT, "src", folder)
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), encoding="utf-8") as f:
            for included in re.findall(r'^#include "(\w+)/', f.read(), re.M):
                yield name, included


def test_src_holds_exactly_the_layered_folders():
    assert set(os.listdir(os.path.join(ROOT, "src"))) == set(ALLOWED)


def test_every_folder_includes_only_from_itself_and_below():
    wrong = [f"src/{folder}/{name} includes {included}/"
             for folder, allowed in ALLOWED.items()
             for name, included in project_includes(folder)
             if included != folder and included not in allowed]
    assert not wrong, wrong


def unit_includes():
    """{unit: units it includes}, a unit being a header with its source file
    (src/proxy/relay.h and relay.cpp are "proxy/relay")."""
    includes = {}
    for folder, _, names in os.walk(os.path.join(ROOT, "src")):
        for name in names:
            stem, extension = os.path.splitext(name)
            if extension not in (".h", ".cpp"):
                continue
            unit = os.path.relpath(os.path.join(folder, stem), os.path.join(ROOT, "src"))
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                included = set(re.findall(r'^#include "([\w/]+)\.h"', f.read(), re.M))
            includes.setdefault(unit, set()).update(included - {unit})
    return includes


def test_no_units_include_each_other():
    # A part that calls back into its owner knows the owner through an
    # interface of its own, so that each unit can be read, and tested,
    # without the ones that use it.
    includes = unit_includes()
    loops = []
    for start in sorted(includes):
        path, seen = [start], set()
        stack = [(start, path)]
        while stack:
            unit, path = stack.pop()
            for included in sorted(includes.get(unit, ())):
                if included == start:
                    loops.append(" -> ".join(path + [start]))
                elif included not in seen:
                    seen.add(included)
                    stack.append((included, path + [included]))
    assert not loops, loops
