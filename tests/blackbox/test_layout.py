"""The folders of src/ are the architecture: each includes only from itself and
the folders below it, and the proxy and the admin service never include each
other. Inside the proxy the same holds for its folders: the relay logic
includes no engine, the engines never include each other, a loop knows
nothing of relays, and only the io_uring engine uses liburing."""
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


def source_files(folder):
    """(name relative to src/folder, text) of every file in it and below."""
    path = os.path.join(ROOT, "src", folder)
    for parent, _, names in sorted(os.walk(path)):
        for name in sorted(names):
            with open(os.path.join(parent, name), encoding="utf-8") as f:
                yield os.path.relpath(os.path.join(parent, name), path), f.read()


def project_includes(folder):
    """(file, included folder) for every project header a source file includes."""
    for name, text in source_files(folder):
        for included in re.findall(r'^#include "(\w+)/', text, re.M):
            yield name, included


def test_src_holds_exactly_the_layered_folders():
    assert set(os.listdir(os.path.join(ROOT, "src"))) == set(ALLOWED)


def test_every_folder_includes_only_from_itself_and_below():
    wrong = [f"src/{folder}/{name} includes {included}/"
             for folder, allowed in ALLOWED.items()
             for name, included in project_includes(folder)
             if included != folder and included not in allowed]
    assert not wrong, wrong


# Each folder of src/proxy with the proxy folders it may include from,
# besides itself: loop utilities are mechanism and know no relay; the relay
# logic knows no session and no engine; the engines know the session and
# the relay, never each other. The proxy service at the top starts them all.
PROXY_ALLOWED = {
    "loop": set(),
    "relay": {"loop"},
    "session": {"loop", "relay"},
    "uring": {"loop", "relay", "session"},
    "epoll": {"loop", "relay", "session"},
}
ENGINES = ("uring", "epoll")


def proxy_includes(folder):
    """(file, included proxy folder) for every header of the proxy a source
    file of src/proxy/folder includes; "" for the proxy's top."""
    for name, text in source_files(os.path.join("proxy", folder)):
        for included in re.findall(r'^#include "proxy/(?:(\w+)/)?\w+\.h"', text, re.M):
            yield name, included


def test_proxy_holds_exactly_its_folders():
    path = os.path.join(ROOT, "src", "proxy")
    folders = {name for name in os.listdir(path) if os.path.isdir(os.path.join(path, name))}
    assert folders == set(PROXY_ALLOWED)


def test_every_proxy_folder_includes_only_what_it_may():
    wrong = [f"src/proxy/{folder}/{name} includes proxy/{included or '(top)'}"
             for folder, allowed in PROXY_ALLOWED.items()
             for name, included in proxy_includes(folder)
             if included != folder and included not in allowed]
    assert not wrong, wrong


def test_an_engines_loop_knows_nothing_of_relays():
    # Mechanism apart from policy: of an engine, only its connection, which
    # carries a session's operations out, knows the session and the relay.
    wrong = [f"src/proxy/{engine}/{name} includes proxy/{included}/"
             for engine in ENGINES
             for name, included in proxy_includes(engine)
             if not name.startswith(f"{engine}_connection.") and included in ("relay", "session")]
    assert not wrong, wrong


def test_only_the_io_uring_engine_uses_liburing():
    users = [f"src/{name}" for name, text in source_files("")
             if re.search(r'^#include <liburing', text, re.M)]
    assert users and all(user.startswith("src/proxy/uring/") for user in users), users
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        linking = [line for line in f if "LIBURING" in line and "pkg_check_modules" not in line]
    assert len(linking) == 1 and "proxy/uring " in linking[0], linking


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
