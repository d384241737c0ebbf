"""The status page on the admin port, driven in a real headless Chromium
(Debian's chromium, chromium-driver and python3-selenium): it loads under its
Content-Security-Policy without a console error, asks for the token and
refuses a wrong one, shows relays, failures and recoveries as they happen,
adds and deletes backends, shows every name as text, keeps only the rows on
screen with ten thousand backends, and fits a narrow screen."""
import http.client
import json
import os
import re
import shutil
import socket
from urllib.parse import quote

import pytest

from conftest import at_scale, DEADLINE, SWEEP_DEADLINE, exchange, listening, wait_until
from exposition import parse

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
# The page shows what the metrics say, and those are tested on each data path.
pytestmark = [pytest.mark.skipif(
    webdriver is None or CHROMIUM is None or CHROMEDRIVER is None,
    reason="a browser is needed: Debian's chromium, chromium-driver and python3-selenium "
           "(scripts/setup installs them)"), pytest.mark.one_data_path]

TOKEN = "st\u00e4tus+/="  # not ASCII, and with the characters a form value would mangle
PAGE_DEADLINE = 30.0  # a few refreshes of a page in a browser on a noisy machine
FILES = {"/status": "text/html; charset=utf-8", "/status.css": "text/css; charset=utf-8",
         "/status.js": "text/javascript; charset=utf-8", "/favicon.svg": "image/svg+xml"}
POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
          "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

# Every row as {name: {column label: text}}, read with textContent so that
# names keep their exact characters.
ROWS_SCRIPT = """
const rows = {};
for (const tr of document.querySelectorAll('#backends tbody tr')) {
  const cells = {};
  for (const td of tr.cells) cells[td.dataset.label] = td.textContent;
  rows[cells['Backend']] = cells;
}
return rows;
"""


def chromium_options(profile, width, height):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}",
                 f"--window-size={width},{height}"]:
        options.add_argument(flag)
    # Chromium's sandbox refuses to run as root; as any other user it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return options


@pytest.fixture
def browser(tmp_path):
    """Factory: browser(width=1280, height=720) starts a headless Chromium
    with a fresh profile of its own, quit at teardown."""
    started = []

    def start(width=1280, height=720):
        profile = tmp_path / f"chromium-{len(started)}"
        profile.mkdir()
        try:
            driver = webdriver.Chrome(
                service=Service(CHROMEDRIVER, log_path=str(tmp_path / "chromedriver.log")),
                options=chromium_options(profile, width, height))
        except WebDriverException as error:
            pytest.skip(f"Chromium could not be started: {error.msg}")
        started.append(driver)
        return driver

    yield start
    for driver in started:
        driver.quit()


class StatusPage:
    """The status page of one Melzo, open in one browser."""

    def __init__(self, driver, webport):
        self.driver = driver
        self.webport = webport
        driver.get(f"http://127.0.0.1:{webport}/status")

    def wait(self, predicate, what, timeout=PAGE_DEADLINE):
        WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(
            lambda _: predicate(), message=f"waiting for {what}")

    def text(self, element_id):
        return self.driver.execute_script(
            "return document.getElementById(arguments[0]).textContent", element_id)

    def shown(self, element_id):
        return self.driver.find_element(By.ID, element_id).is_displayed()

    def log_in(self, token):
        self.wait(lambda: self.shown("login"), "the token form")
        field = self.driver.find_element(By.ID, "token")
        field.clear()
        field.send_keys(token)
        self.driver.find_element(By.CSS_SELECTOR, "#login button").click()

    def rows(self):
        return self.driver.execute_script(ROWS_SCRIPT)

    def wait_row(self, name, what, timeout=PAGE_DEADLINE, **cells):
        """Waits until the row of `name` shows these cells, keyed by their
        column labels."""
        def matches():
            row = self.rows().get(name)
            return row is not None and all(row[label] == text for label, text in cells.items())
        self.wait(matches, what, timeout)

    def refreshes(self):
        """How many refreshes the page has measured so far."""
        return self.driver.execute_script(
            "return performance.getEntriesByName('melzo-update').length")

    def wait_refreshes(self, count, what="refreshes"):
        target = self.refreshes() + count
        self.wait(lambda: self.refreshes() >= target, what)

    def delete_button(self, name):
        for button in self.driver.find_elements(By.CSS_SELECTOR, "#backends button.delete"):
            if button.get_attribute("aria-label") == f"Delete {name}":
                return button
        raise AssertionError(f"no delete button for {name!r}")

    def confirm_delete(self, name, accept):
        self.delete_button(name).click()
        alert = WebDriverWait(self.driver, PAGE_DEADLINE).until(expected_conditions.alert_is_present())
        assert name in alert.text
        if accept:
            alert.accept()
        else:
            alert.dismiss()

    def problems(self):
        """Console errors and Content-Security-Policy reports since the last call.
        A request the browser dropped because the host's interfaces changed
        (other tests make and remove links) is the host's doing, not the page's."""
        return [entry for entry in self.driver.get_log("browser")
                if (entry["level"] == "SEVERE" or "Content Security Policy" in entry["message"])
                and "net::ERR_NETWORK_CHANGED" not in entry["message"]]


def form_value(text):
    return quote(text if isinstance(text, bytes) else text.encode(), safe="")


def get_with_token(webport, target):
    conn = http.client.HTTPConnection("127.0.0.1", webport, timeout=DEADLINE)
    try:
        conn.request("GET", f"{target}{'&' if '?' in target else '?'}token={form_value(TOKEN)}")
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def listed(webport):
    status, body = get_with_token(webport, "/backend/list")
    assert status == 200
    return set(json.loads(body))


def add(webport, name):
    assert get_with_token(webport, f"/backend/add?backend={form_value(name)}") == (200, b"ok")


@pytest.fixture
def status_page(proxy, browser):
    """Factory: status_page(backends=(), token=TOKEN, size=(1280, 720))
    starts Melzo and opens its status page in a browser of its own; gives
    the Melzo and the page."""

    def start(backends=(), token=TOKEN, size=(1280, 720)):
        p = proxy(backends, token=token)
        return p, StatusPage(browser(*size), p.webport)

    return start


class RefusingPort:
    """A loopback port bound but not listening, so that a connect to it is
    refused, until `listen()` makes it accept."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"

    def listen(self):
        self.sock.listen(16)

    def close(self):
        self.sock.close()


@pytest.fixture
def refusing_port():
    made = []

    def make():
        port = RefusingPort()
        made.append(port)
        return port

    yield make
    for port in made:
        port.close()


def series(webport):
    """The metrics, asked for with the token as a form value: http.client
    would send a header in Latin-1, not in the UTF-8 that the token is."""
    status, body = get_with_token(webport, "/metrics")
    assert status == 200
    return parse(body)


def request_counts(webport):
    return {dict(labels)["path"]: v for (name, labels), v in series(webport).items()
            if name == "melzo_admin_requests_total" and dict(labels)["code"] == "200"}


@pytest.mark.parametrize("path", FILES)
def test_the_page_and_its_files_are_served_without_the_token_under_a_strict_policy(
        proxy, path):
    p = proxy(token=TOKEN)
    for method in ["GET", "HEAD"]:
        conn = http.client.HTTPConnection("127.0.0.1", p.webport, timeout=DEADLINE)
        conn.request(method, path)
        response = conn.getresponse()
        body = response.read()
        conn.close()
        assert response.status == 200
        assert response.getheader("Content-Type") == FILES[path]
        assert response.getheader("Content-Security-Policy") == POLICY
        assert response.getheader("X-Content-Type-Options") == "nosniff"
        assert (body == b"") == (method == "HEAD")
        assert TOKEN.encode() not in body


def test_the_page_loads_clean_and_takes_the_token_once(status_page, backend):
    b = backend()
    p, page = status_page([b.address])
    page.wait(lambda: page.text("connection") == "Waiting for the admin token.", "the token form")
    page.log_in(TOKEN)
    page.wait_row(b.address, "the backend", State="online")
    # The browser's own request for the icon succeeded too, like the script's
    # and the style's.
    wait_until(lambda: request_counts(p.webport).get("/favicon.svg") == 1, PAGE_DEADLINE,
               "the icon's request", interval=0.2)
    assert {"/status", "/status.css", "/status.js"} <= set(request_counts(p.webport))
    assert page.problems() == []
    # Kept for this tab only: never in a cookie or in the address.
    driver = page.driver
    assert driver.execute_script("return sessionStorage.getItem('melzo-admin-token')") == TOKEN
    assert driver.execute_script("return document.cookie") == ""
    assert driver.execute_script("return localStorage.length") == 0
    assert driver.current_url == f"http://127.0.0.1:{p.webport}/status"
    driver.refresh()
    page.wait_row(b.address, "the backend after a reload", State="online")
    assert not page.shown("login")
    assert page.problems() == []


@pytest.mark.parametrize("configured", [TOKEN, None], ids=["wrong-token", "no-token-configured"])
def test_a_refused_token_is_said_and_asked_for_again(status_page, backend, configured):
    b = backend()
    p, page = status_page([b.address], token=configured)
    page.log_in(TOKEN + "x" if configured else TOKEN)
    page.wait(lambda: "refused that token" in page.text("login-message"), "the refusal")
    assert page.shown("login") and not page.shown("dashboard")
    assert page.driver.execute_script("return sessionStorage.length") == 0
    if configured:
        page.log_in(TOKEN)
        page.wait_row(b.address, "the backend", State="online")
        assert page.text("login-message") == ""
    # The refused request is the server's answer, not a fault of the page.
    assert [e for e in page.problems() if "/status/figures" not in e["message"]] == []


def test_a_held_relay_shows_as_one_open_connection(status_page, backend):
    b = backend()
    p, page = status_page([b.address])
    page.log_in(TOKEN)
    page.wait_row(b.address, "no open connection", **{"Open connections": "0"})
    with p.connect() as c:
        assert exchange(c, b"held") == b"held"
        page.wait_row(b.address, "one open connection", **{"Open connections": "1"})
        page.wait(lambda: page.text("open-relays") == "1", "one open relay")
        # A row that stops changing is left out of the refreshes; its rates
        # still fall to nothing and its time in state still grows.
        page.wait_row(b.address, "the rates at rest", **{
            "New connections": "0.0/s", "Bytes to client": "0 B/s"})
        page.wait(lambda: page.rows()[b.address]["In state for"] not in ("–", "0 s", "1 s", "2 s"),
                  "three seconds in state")
    page.wait_row(b.address, "the relay closed", **{"Open connections": "0"})
    assert page.problems() == []


def test_a_refused_backend_turns_failed_and_comes_back_after_a_sweep(
        status_page, refusing_port):
    port = refusing_port()
    p, page = status_page([port.address])
    page.log_in(TOKEN)
    page.wait_row(port.address, "the backend online", State="online")
    with p.connect() as c:
        c.settimeout(DEADLINE)
        assert c.recv(1) == b""
    page.wait_row(port.address, "the backend failed", State="failed",
                  **{"Connect failures": "1", "Last connect error": "Connection refused"})
    port.listen()
    page.wait_row(port.address, "the backend back online", SWEEP_DEADLINE + PAGE_DEADLINE,
                  State="online", Recoveries="1")
    assert re.fullmatch(r"\d+ s ago, took [\d.]+ ms \(\d+ in all\)", page.text("last-sweep"))
    assert page.problems() == []


def test_backends_are_added_through_the_form_and_deleted_through_their_buttons(
        status_page, backend):
    b = backend()
    p, page = status_page([b.address])
    page.log_in(TOKEN)
    page.wait_row(b.address, "the first backend")
    added = "127.0.0.1:1+x;y&z"  # characters a form must encode
    page.driver.find_element(By.ID, "new-backend").send_keys(added)
    page.driver.find_element(By.CSS_SELECTOR, "#add button").click()
    wait_until(lambda: added in listed(p.webport), PAGE_DEADLINE, "the added backend listed")
    page.wait_row(added, "the added backend's row")
    assert page.text("change-message") == f"Added {added}."
    # Deleting asks first; declined, nothing goes.
    page.confirm_delete(added, accept=False)
    page.wait_refreshes(2)
    assert added in listed(p.webport) and added in page.rows()
    page.confirm_delete(added, accept=True)
    wait_until(lambda: added not in listed(p.webport), PAGE_DEADLINE, "the backend deleted")
    page.wait(lambda: added not in page.rows(), "its row gone")
    assert listed(p.webport) == {b.address}
    p.m.wait_err(re.escape(f"delete backend={added}\n"))
    assert p.m.err.text().count(f"add backend={added}\n") == 1
    assert page.problems() == []


# Names that would be markup, script or attribute breakers if they were put
# into the page as HTML, and names that need escaping in the figures.
MARKUP_NAMES = ["<script>window.melzoRan = 1</script>:1", "<img src=x onerror=\"melzoRan=2\">:2",
                "\"quoted\" 'single':3", "back\\slash & </td></tr>:4", "new\nline:5"]


def test_every_name_is_shown_as_text_and_never_run(status_page, backend):
    p, page = status_page()
    not_utf8 = b"inv\xffalid:6"
    for name in [*MARKUP_NAMES, not_utf8]:
        add(p.webport, name)
    page.log_in(TOKEN)
    shown_not_utf8 = not_utf8.decode("utf-8", "replace")
    page.wait(lambda: set(page.rows()) == {*MARKUP_NAMES, shown_not_utf8}, "every name as text")
    driver = page.driver
    assert driver.execute_script("return typeof window.melzoRan") == "undefined"
    assert driver.execute_script(
        "return document.querySelectorAll('#backends tbody script, #backends tbody img').length") == 0
    assert page.problems() == []
    # The name that is not UTF-8 goes back with its own bytes.
    page.confirm_delete(shown_not_utf8, accept=True)
    page.wait(lambda: shown_not_utf8 not in page.rows(), "the row of the name that is not UTF-8")
    ups = [dict(labels) for name, labels in series(p.webport) if name == "melzo_backend_up"]
    assert sorted(labels["backend"] for labels in ups) == sorted(MARKUP_NAMES)


def test_the_screenshot_shows_a_failed_backend_and_one_carrying_relays(
        status_page, backend, refusing_port, tmp_path):
    carrying, refusing = backend(), refusing_port()
    p, page = status_page([carrying.address, refusing.address], size=(1280, 900))
    page.log_in(TOKEN)
    page.wait_row(carrying.address, "the backends")
    held = []
    try:
        # Relays come and go for a while, so that the history graph has a shape.
        for count in [1, 2, 3, 4, 3]:
            while len(held) < count:
                held.append(p.connect())
                assert exchange(held[-1], b"x" * 4096) == b"x" * 4096
            while len(held) > count:
                held.pop().close()
            page.wait_refreshes(3)
        for c in held:
            assert exchange(c, b"y" * 65536) == b"y" * 65536
        page.wait_row(carrying.address, "relays on one backend", State="online",
                      **{"Open connections": "3"})
        page.wait_row(refusing.address, "the other failed", State="failed")
        page.wait(lambda: page.rows()[carrying.address]["Bytes to client"] != "0 B/s",
                  "bytes per second")
        assert page.problems() == []
        # Every column, the row's buttons too, fits the window's width.
        assert page.driver.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
        shot = tmp_path / "status-page.png"
        assert page.driver.save_screenshot(str(shot))
        assert shot.read_bytes().startswith(b"\x89PNG")
        # docs/status-page.png is a copy kept this way.
        keep = os.environ.get("MELZO_STATUS_SCREENSHOT")
        if keep:
            shutil.copyfile(shot, keep)
    finally:
        for c in held:
            c.close()


def sampled_open(webport, address):
    """The open connections of `address` in each sample Melzo kept."""
    status, body = get_with_token(webport, "/status/history")
    assert status == 200
    pasts = {past["backend"]: past for past in json.loads(body)["backends"]}
    return pasts[address]["open"]


# The line of a graph as the points it joins: each is "x y" followed by H.
LINE_POINTS = """
const d = line.getAttribute('d') || '';
return [...d.matchAll(/[ML](\\d+) ([\\d.]+)H/g)].map((m) => [Number(m[1]), Number(m[2])]);
"""
GRAPH_POINTS_SCRIPT = """
const line = [...document.querySelectorAll('#backends tbody tr')]
    .find((tr) => tr.cells[0].textContent === arguments[0]).querySelector('.open-line');
""" + LINE_POINTS
PROCESS_POINTS_SCRIPT = "const line = document.querySelector('#process-graph .open-line');" + LINE_POINTS


def test_the_graphs_show_what_melzo_kept_after_a_reload(status_page, backend):
    b = backend()
    p, page = status_page([b.address])
    with p.connect() as held:
        assert exchange(held, b"held") == b"held"
        # Melzo samples every ten seconds.
        wait_until(lambda: 1 in sampled_open(p.webport, b.address), timeout=30.0,
                   what="a sample of the held relay", interval=0.5)
    page.log_in(TOKEN)
    for showing in ["the first", "after a reload"]:
        page.wait_row(b.address, f"no open connection, {showing}", **{"Open connections": "0"})
        # The relay held before the page opened sets the shared top, and the
        # line has the samples from before as well as the figures of now.
        page.wait(lambda: page.text("graph-top") == "top: 1", f"the kept top, {showing}")
        # So has the process's graph of its open relays.
        page.wait(lambda: page.text("process-graph-top").startswith("top: 1 open, "),
                  f"the process's kept top, {showing}")
        for script, args in [(GRAPH_POINTS_SCRIPT, [b.address]), (PROCESS_POINTS_SCRIPT, [])]:
            points = page.driver.execute_script(script, *args)
            assert len(points) >= 2, points
            assert points[-1][0] == 179
            assert min(y for _, y in points) < max(y for _, y in points), points
        assert page.problems() == []
        page.driver.refresh()


def test_a_narrow_screen_shows_each_backend_as_labelled_figures(status_page, backend):
    b = backend()
    p, page = status_page([b.address, "127.0.0.1:1"], size=(390, 844))
    page.log_in(TOKEN)
    page.wait_row(b.address, "the backends")
    driver = page.driver
    assert driver.execute_script(
        "return document.documentElement.scrollWidth <= document.documentElement.clientWidth")
    labels = driver.execute_script(
        "return [...document.querySelector('#backends tbody tr').cells]"
        ".map(td => getComputedStyle(td, '::before').content)")
    assert labels[:4] == ['"Backend"', '"State"', '"In state for"', '"Open connections"']
    assert page.problems() == []


# Where the list is scrolled to: the rows in the page, the name of the row
# at the top of the window (under the table's header), the height of one
# row, the top of the table's body in the document and the header's height.
WINDOW_SCRIPT = """
const tbody = document.querySelector('#backends tbody');
const rows = [...tbody.rows];
const pitch = rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
const under = document.querySelector('#backends thead').getBoundingClientRect().bottom;
const top = rows.find((tr) => tr.getBoundingClientRect().bottom > under + pitch / 2);
return {names: rows.map((tr) => tr.cells[0].textContent), top: top.cells[0].textContent,
        pitch, bodyTop: tbody.getBoundingClientRect().top + window.scrollY,
        header: document.querySelector('#backends thead').getBoundingClientRect().height};
"""


@at_scale
def test_only_the_rows_on_screen_are_in_the_page_and_scrolling_shows_the_right_ones(status_page):
    names = [f"127.0.{i // 250}.{i % 250 + 1}:{20000 + i}" for i in range(10000)]
    p, page = status_page(names)
    page.driver.set_script_timeout(3 * PAGE_DEADLINE)
    page.log_in(TOKEN)
    page.wait(lambda: page.text("backend-count") == "(10,000)", "ten thousand backends",
              3 * PAGE_DEADLINE)
    driver = page.driver

    def window():
        return driver.execute_script(WINDOW_SCRIPT)

    def consecutive(shown):
        first = names.index(shown["names"][0])
        return shown["names"] == names[first:first + len(shown["names"])]

    shown = window()
    assert len(shown["names"]) < 200 and shown["names"][0] == names[0]
    # The page is as tall as all the rows would be.
    assert driver.execute_script("return document.documentElement.scrollHeight") >= 10000 * shown["pitch"]
    def scrolled_to(wanted):
        """Scrolls row `wanted` to the top, measured again at each try: what
        is above the list can change its height meanwhile (the figures wrap
        anew, or a refresh the browser dropped shows the stale notice)."""
        where = window()
        if where["top"] == names[wanted]:
            return True
        driver.execute_script("window.scrollTo(0, arguments[0])",
                              where["bodyTop"] + wanted * where["pitch"] - where["header"])
        return False

    for wanted in [4321, 17]:
        page.wait(lambda: scrolled_to(wanted), f"row {wanted} at the top")
        assert consecutive(window())
        # Refreshes keep it there, its figures still updated.
        page.wait_refreshes(2)
        assert window()["top"] == names[wanted]
        assert page.rows()[names[wanted]]["State"] == "online"
    driver.execute_script("window.scrollTo(0, document.documentElement.scrollHeight)")
    page.wait(lambda: window()["names"][-1] == names[-1], "the last row at the end")
    assert consecutive(window())
    assert driver.execute_script(
        "const rows = document.querySelector('#backends tbody').rows;"
        "return rows[rows.length - 1].getBoundingClientRect().bottom <= window.innerHeight")
    assert page.problems() == []


SHOWN_NAMES_SCRIPT = "return [...document.querySelectorAll('#backends tbody tr')]" \
                     ".map(tr => tr.cells[0].textContent)"


def shown_names(page):
    return page.driver.execute_script(SHOWN_NAMES_SCRIPT)


def struck_figures(page):
    """How many of the backends' and the process's figures are struck out,
    and how many there are."""
    return page.driver.execute_script("""
        const cells = [...document.querySelectorAll('#backends td.number, #process dd')];
        const struck = cells.filter(
            (c) => getComputedStyle(c).textDecorationLine.includes('line-through'));
        return [struck.length, cells.length];""")


def test_figures_turn_stale_when_melzo_stops_and_live_when_it_returns(
        status_page, backend, melzo):
    b = backend()
    p, page = status_page([b.address])
    page.log_in(TOKEN)
    page.wait_row(b.address, "the backend", State="online")
    assert not page.shown("stale") and struck_figures(page)[0] == 0
    p.m.stop()
    page.wait(lambda: page.shown("stale"), "the stale line")
    assert re.fullmatch(r"No data since \d\d:\d\d:\d\d \(\d+ s\): Cannot read the figures "
                        r"\(.+\); trying again\.", page.text("stale")), page.text("stale")
    struck, figures = struck_figures(page)
    assert figures > 10 and struck == figures
    # The line stays on screen however far the list is scrolled.
    page.driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
    assert page.driver.execute_script(
        "const r = document.getElementById('stale').getBoundingClientRect();"
        "return r.top >= 0 && r.bottom <= window.innerHeight")
    back = melzo(["-port", str(p.port), "-webport", str(p.webport), "-backend", b.address],
                 token=TOKEN)
    wait_until(lambda: listening(p.webport) or back.proc.poll() is not None, what="melzo back")
    page.wait(lambda: not page.shown("stale"), "figures live again")
    assert struck_figures(page)[0] == 0
    page.wait_row(b.address, "the backend again", State="online")


def test_failed_backends_come_first_and_each_state_is_a_filter(
        status_page, backend, refusing_port):
    good, refusing = backend(), [refusing_port(), refusing_port()]
    p, page = status_page([good.address, *(r.address for r in refusing)])
    page.log_in(TOKEN)
    held = []
    try:
        # Clients go to the least loaded backend: while relays are held on
        # the good one, the next clients try the refusing ones and fail over.
        def both_failed():
            held.append(p.connect())
            assert exchange(held[-1], b"x") == b"x"
            return all(page.rows().get(r.address, {}).get("State") == "failed" for r in refusing)
        wait_until(both_failed, PAGE_DEADLINE, "both refusing backends failed", interval=0.2)
        failed = sorted((r.address for r in refusing),
                        key=lambda a: int(a.rsplit(":", 1)[1]))
        page.wait(lambda: shown_names(page) == [*failed, good.address], "failed first")
        driver = page.driver

        def choose(state):
            driver.find_element(By.CSS_SELECTOR, f"#filters button[data-filter={state}]").click()
        figures = driver.execute_script(
            "return [...document.querySelectorAll('#filters button')].map(b => b.textContent)")
        assert figures == ["All 3", "Online 1", "Failed 2"]
        choose("failed")
        page.wait(lambda: shown_names(page) == failed, "the failed ones only")
        assert page.text("total-label") == "Total of 2 shown"
        page.wait(lambda: page.text("total-failures") == "2", "their failures added up")
        choose("online")
        page.wait(lambda: shown_names(page) == [good.address], "the online one only")
        page.wait(lambda: page.text("total-open") == str(len(held)), "its relays added up")
        choose("all")
        page.wait(lambda: len(shown_names(page)) == 3, "all again")
        assert page.problems() == []
    finally:
        for c in held:
            c.close()


def test_addresses_sort_as_addresses_and_names_after_them(status_page):
    names = ["a.example:80", "[2001:db8::1]:80", "127.0.20.11:80", "[::1]:80", "127.0.0.120:80",
             "127.0.0.119:80", "[::ffff:1.2.3.4]:1", "127.0.0.9:80", "127.0.0.9:7"]
    in_order = ["127.0.0.9:7", "127.0.0.9:80", "127.0.0.119:80", "127.0.0.120:80",
                "127.0.20.11:80", "[::1]:80", "[::ffff:1.2.3.4]:1", "[2001:db8::1]:80",
                "a.example:80"]
    p, page = status_page(names)
    page.log_in(TOKEN)
    page.wait(lambda: shown_names(page) == in_order, "addresses in order")
    header = page.driver.find_element(By.CSS_SELECTOR, "#backends th[data-sort=name] button")
    header.click()
    page.wait(lambda: shown_names(page) == in_order, "sorted by the address")
    header.click()
    page.wait(lambda: shown_names(page) == in_order[::-1], "and the other way")
    assert page.driver.find_element(
        By.CSS_SELECTOR, "#backends th[data-sort=name]").get_attribute("aria-sort") == "descending"
    # The header row stays on screen as the list scrolls.
    page.driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
    assert page.driver.execute_script(
        "return getComputedStyle(document.querySelector('#backends thead')).position") == "sticky"
    assert page.problems() == []


@at_scale
def test_the_search_finds_one_backend_of_ten_thousand(status_page):
    names = [f"127.0.{i // 250}.{i % 250 + 1}:{20000 + i}" for i in range(10000)]
    p, page = status_page(names)
    # The first showing of ten thousand rows holds the page's thread for a
    # while on a busy machine, and scripts run only after it.
    page.driver.set_script_timeout(3 * PAGE_DEADLINE)
    page.log_in(TOKEN)
    page.wait(lambda: page.text("backend-count") == "(10,000)", "ten thousand backends",
              3 * PAGE_DEADLINE)
    page.driver.find_element(By.ID, "search").send_keys(":29999")
    page.wait(lambda: shown_names(page) == [names[-1]], "the one backend", 3 * PAGE_DEADLINE)
    assert page.text("total-label") == "Total of 1 shown"
    page.wait_refreshes(2)
    assert shown_names(page) == [names[-1]]


def test_bidi_controls_in_a_name_show_as_escapes(status_page):
    name = "\u202eevil.com:80\u2066"
    p, page = status_page([name])
    page.log_in(TOKEN)
    page.wait(lambda: set(page.rows()) == {"\\u202eevil.com:80\\u2066"}, "the escaped name")


def test_the_token_can_be_forgotten(status_page):
    p, page = status_page()
    page.log_in(TOKEN)
    page.wait(lambda: page.shown("dashboard"), "the figures")
    page.driver.find_element(By.ID, "forget").click()
    page.wait(lambda: page.shown("login"), "the token form")
    assert page.driver.execute_script("return sessionStorage.length") == 0
    assert not page.shown("dashboard") and not page.shown("forget")
    page.driver.refresh()
    page.wait(lambda: page.shown("login"), "the token form after a reload")


# The operator's drain, from a row's button.

def test_a_row_drains_its_backend_and_makes_it_ready_again(status_page, backend):
    b = backend()
    p, page = status_page([b.address])
    page.log_in(TOKEN)
    page.wait_row(b.address, "the backend's row", State="online")
    button = f"[aria-label='Drain {b.address}']"
    page.driver.find_element(By.CSS_SELECTOR, button).click()
    p.m.wait_err(re.escape(f"state backend={b.address} state=drain\n"))
    page.wait_row(b.address, "the row drained", State="onlinedraining")
    assert page.text("change-message") == f"Draining {b.address}."
    page.driver.find_element(By.CSS_SELECTOR, f"[aria-label='Make ready {b.address}']").click()
    p.m.wait_err(re.escape(f"state backend={b.address} state=ready\n"))
    page.wait_row(b.address, "the row ready again", State="online")
    assert page.problems() == []
