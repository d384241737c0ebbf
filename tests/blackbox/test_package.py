"""The install rules and the Debian package: what `cmake --install` and
`cpack -G DEB` put where, that the hardened unit names the installed binary
and its root-only environment file, and that the packaged binary runs."""
import os
import re
import shutil
import stat
import subprocess

import pytest

from conftest import MELZO_BIN, USAGE_BODY

# What is packaged and installed, and a packaged binary's usage listing.
pytestmark = pytest.mark.one_data_path

BUILD_DIR = os.path.dirname(MELZO_BIN)
TIMEOUT = 300  # cpack re-checks the build first; the machine is shared


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)
    assert result.returncode == 0, f"{args}: {result.stdout}{result.stderr}"
    return result.stdout


def need_install_rules():
    if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        pytest.fail(f"{BUILD_DIR} has no CPackConfig.cmake: CMakeLists.txt must include(cmake/install.cmake)")


def unit_settings(path):
    """The unit's settings as {key: [values]}, comments left out."""
    settings = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith("#"):
                settings.setdefault(key, []).append(value)
    return settings


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    for tool in ("cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    need_install_rules()
    out = tmp_path_factory.mktemp("deb")
    run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD_DIR)
    (package,) = out.glob("melzo_*.deb")
    return package


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    run(["dpkg-deb", "-x", str(deb), str(root)])
    return root


def test_package_holds_the_binary_man_page_unit_and_a_root_only_environment_file(deb):
    entries = {}
    for line in run(["dpkg-deb", "-c", str(deb)]).splitlines():
        mode, owner, *_, path = line.split()
        entries[path] = (mode, owner)
    assert entries["./usr/bin/melzo"] == ("-rwxr-xr-x", "root/root")
    assert entries["./usr/share/man/man1/melzo.1"] == ("-rw-r--r--", "root/root")
    assert entries["./usr/lib/systemd/system/melzo.service"] == ("-rw-r--r--", "root/root")
    assert entries["./etc/melzo/melzo.env"] == ("-rw-------", "root/root")


def test_package_control_names_melzo_its_maintainer_its_libraries_and_its_conffile(deb, tmp_path):
    info = run(["dpkg-deb", "-I", str(deb)])
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
    assert fields["Package"] == "melzo"
    assert "@" in fields["Maintainer"]
    depends = [d.split()[0] for d in fields["Depends"].split(", ")]
    for library in ("libcurl4", "libstdc++6"):
        assert library in depends, fields["Depends"]
    assert any(re.fullmatch(r"libicu\d+", d) for d in depends), fields["Depends"]
    run(["dpkg-deb", "-e", str(deb), str(tmp_path / "control")])
    assert (tmp_path / "control" / "conffiles").read_text().split() == ["/etc/melzo/melzo.env"]


def test_packaged_binary_runs_and_prints_the_usage_listing(unpacked):
    result = subprocess.run(["melzo", "-h"], executable=unpacked / "usr/bin/melzo",
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert result.stderr == "Usage of melzo:\n" + USAGE_BODY


def test_packaged_unit_is_hardened_and_names_the_packaged_files(unpacked, tmp_path):
    unit = unpacked / "usr/lib/systemd/system/melzo.service"
    settings = unit_settings(unit)
    expected = {
        "ExecStart": ["/usr/bin/melzo $MELZO_OPTIONS"],
        "EnvironmentFile": ["/etc/melzo/melzo.env"],
        "DynamicUser": ["yes"],
        "NoNewPrivileges": ["yes"],
        "ProtectSystem": ["strict"],
        "ProtectHome": ["yes"],
        "PrivateTmp": ["yes"],
        "CapabilityBoundingSet": ["CAP_NET_BIND_SERVICE"],
        "AmbientCapabilities": ["CAP_NET_BIND_SERVICE"],
        "LimitMEMLOCK": ["infinity"],
        "Type": ["notify"],
        "NotifyAccess": ["all"],
        "ExecReload": ["/bin/kill -USR2 $MAINPID"],
    }
    for key, values in expected.items():
        assert settings.get(key) == values, key
    env = unit_settings(unpacked / "etc/melzo/melzo.env")
    assert env == {"MELZO_TOKEN": [""], "MELZO_OPTIONS": [""], "MELZO_UPGRADE": ["on"]}

    if shutil.which("systemd-analyze") is None:
        return
    # Verified with the binary it would run, which must exist.
    local = tmp_path / "melzo.service"
    local.write_text(unit.read_text().replace("/usr/bin/melzo", str(unpacked / "usr/bin/melzo")))
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(local)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr


def test_cmake_install_places_the_files_under_the_prefix_and_keeps_an_edited_environment_file(tmp_path):
    need_install_rules()
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)])
    assert os.access(prefix / "bin/melzo", os.X_OK)
    assert (prefix / "share/man/man1/melzo.1").is_file()
    settings = unit_settings(prefix / "lib/systemd/system/melzo.service")
    assert settings["ExecStart"] == [f"{prefix}/bin/melzo $MELZO_OPTIONS"]
    assert settings["EnvironmentFile"] == [f"{prefix}/etc/melzo/melzo.env"]
    env = prefix / "etc/melzo/melzo.env"
    assert stat.S_IMODE(env.stat().st_mode) == 0o600

    env.write_text("MELZO_TOKEN=operator-secret\n")
    run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)])
    assert env.read_text() == "MELZO_TOKEN=operator-secret\n"
