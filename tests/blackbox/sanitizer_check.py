"""A pytest plugin (-p sanitizer_check) for runs against a sanitizer build:
the sanitizers write each report to a file under MELZO_SANITIZER_LOGS (their
log_path option), and a test during which a new report appeared fails with
that report, whatever the test itself checked about the process."""
import os

import pytest


def reports(folder):
    return set(os.listdir(folder)) if os.path.isdir(folder) else set()


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    folder = os.environ.get("MELZO_SANITIZER_LOGS")
    if not folder:
        yield
        return
    before = reports(folder)
    yield  # set up first, so torn down after the fixtures that stop melzo
    new = sorted(reports(folder) - before)
    if new:
        texts = []
        for name in new:
            with open(os.path.join(folder, name), errors="replace") as f:
                texts.append(f.read())
        pytest.fail("sanitizer report:\n" + "\n".join(texts), pytrace=False)
