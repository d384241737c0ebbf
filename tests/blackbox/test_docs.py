"""The README, the man page and `melzo -h` tell the operator the same options
and defaults, and the README shows the usage listing as the binary prints it."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import MELZO_BIN, ROOT

# Documents and the usage listing.
pytestmark = pytest.mark.one_data_path


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def usage_listing():
    """`melzo -h` as an operator types it: the listing names the program."""
    run = subprocess.run(["melzo", "-h"], executable=MELZO_BIN, capture_output=True, text=True,
                         timeout=10)
    assert run.returncode == 2
    return run.stderr


def usage_options():
    """{name: default or None} from the usage listing."""
    options = {}
    for option_line, help_line in re.findall(r"^  -(\S+).*\n    \t(.*)$", usage_listing(), re.M):
        default = re.search(r"\(default (.*)\)$", help_line)
        options[option_line] = default.group(1) if default else None
    return options


def readme_options():
    """{name: default} from the README's options table."""
    section = read("README.md").split("## Options", 1)[1].split("\n## ", 1)[0]
    return {name: default for name, default in
            re.findall(r"^\| `-(\w+)[^`]*` \| ([^|]+?) \|", section, re.M)}


def man_options():
    """{name: default} from the man page's OPTIONS entries that give a default."""
    section = read("docs/melzo.1").split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
    options = {}
    for entry in section.split(".TP\n")[1:]:
        default = re.search(r"^Default: (.*)\.$", entry, re.M)
        if default:
            options[re.match(r"\.BI? \\-(\w+)", entry).group(1)] = default.group(1)
    return options


def test_readme_shows_the_usage_listing_exactly():
    block = re.search(r"```\n\$ melzo -h\n(.*?)```", read("README.md"), re.S)
    assert block, "the README has no `$ melzo -h` block"
    assert block.group(1) == usage_listing()


def test_readme_and_man_page_name_the_options_of_the_usage_listing_with_their_defaults():
    usage, readme, man = usage_options(), readme_options(), man_options()
    assert set(readme) == set(usage) and set(man) == set(usage), (usage, readme, man)
    for name, default in usage.items():
        assert readme[name] == man[name], name
        if default is not None:
            assert readme[name] == default, name
        else:
            assert readme[name] in ("none", "off"), name


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff is not installed")
def test_man_page_renders_without_warnings():
    run = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", os.path.join(ROOT, "docs/melzo.1")],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0 and run.stderr == ""


def test_readme_links_and_images_name_files_of_the_repository():
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", read("README.md"))
    local = [t for t in targets if not re.match(r"[a-z]+:", t)]
    assert "docs/status-page.png" in local
    missing = [t for t in local if not os.path.exists(os.path.join(ROOT, t))]
    assert not missing, missing
