"""The command line: screenshot, pdf and crawl against local pages, exit statuses, JSON lines."""

from __future__ import annotations

import functools
import json
import os
import struct
import subprocess
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from conftest import PATIENCE

# A small site: /clean/ pages link only among themselves; /mixed/ adds a broken link and a link to
# the same pages under another origin (localhost instead of 127.0.0.1).
SITE = {
    "clean/index.html": '<title>Clean</title><a href="a.html">a</a> <a href="b.html#top">b</a>',
    "clean/a.html": '<title>A</title><p>alpha</p><a href="b.html">b</a><a href="index.html">i</a>',
    "clean/b.html": '<title>B</title><p>bravo text</p><a href="mailto:x@example.com">mail</a>',
    "mixed/index.html": ('<title>Mixed</title><a href="gone.html">gone</a>'
                         '<a href="http://localhost:{port}/clean/b.html">other origin</a>'),
}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    handler = functools.partial(type("Quiet", (SimpleHTTPRequestHandler,), {
        "log_message": lambda self, *a: None}), directory=str(root))
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    port = httpd.server_address[1]
    for name, body in SITE.items():
        (root / name).parent.mkdir(exist_ok=True)
        (root / name).write_text("<!doctype html>" + body.replace("{port}", str(port)))
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{port}"
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture
def refused_url():
    """A URL of this machine where nothing listens: a port that was free a moment ago."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


def run(*args: str, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tamberlind", *args], capture_output=True,
                          text=True, timeout=4 * PATIENCE, env=os.environ.copy(), cwd=cwd)


def png_size(data: bytes) -> tuple[int, int]:
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize(
    ("args", "size"),
    [
        (["--viewport", "640x480"], (640, 480)),
        ([], (1280, 720)),
        (["--full-page", "--viewport", "640x480"], None),
    ],
)
def test_screenshot(server, tmp_path, args, size):
    out = tmp_path / "shot.png"
    done = run("screenshot", f"{server}/tall.html", str(out), *args)
    assert done.returncode == 0, done.stderr
    width, height = png_size(out.read_bytes())
    if size:
        assert (width, height) == size
    else:
        assert width == 640 and height > 480  # the whole tall page


def test_pdf(server, tmp_path):
    out = tmp_path / "page.pdf"
    done = run("pdf", f"{server}/basic.html", str(out))
    assert done.returncode == 0, done.stderr
    assert out.read_bytes().startswith(b"%PDF-")


def test_a_page_that_fails_exits_1(tmp_path, refused_url):
    done = run("screenshot", refused_url, str(tmp_path / "x.png"))
    assert done.returncode == 1
    assert done.stderr.startswith("tamberlind: ") and "ERR_CONNECTION_REFUSED" in done.stderr
    assert not (tmp_path / "x.png").exists()


def _lines(text: str) -> dict[str, dict]:
    lines = [json.loads(line) for line in text.splitlines()]
    by_url = {line.pop("url"): line for line in lines}
    assert len(by_url) == len(lines), "a page was visited twice"
    return by_url


def test_crawl_follows_links_once_each_and_writes_json_lines(site, tmp_path):
    out = tmp_path / "pages.jsonl"
    done = run("crawl", f"{site}/clean/index.html", "--concurrency", "2", "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    pages = _lines(out.read_text())
    assert sorted(pages) == [f"{site}/clean/{p}" for p in ("a.html", "b.html", "index.html")]
    a = pages[f"{site}/clean/a.html"]
    assert (a["status"], a["title"], a["links"], a["text_length"]) == (200, "A", 2, len("alpha b i"))
    assert pages[f"{site}/clean/b.html"]["links"] == 1  # the mailto link is counted, not followed
    assert all(isinstance(p["time"], float) and p["time"] > 0 for p in pages.values())
    assert "crawled 3 pages" in done.stderr and "0 failed" in done.stderr


@pytest.mark.parametrize("same_origin", [True, False])
def test_crawl_reports_failed_pages_with_status_1(site, same_origin):
    flags = ["--same-origin"] if same_origin else []
    done = run("crawl", f"{site}/mixed/index.html", *flags)  # the lines go to stdout
    assert done.returncode == 1, done.stderr
    pages = _lines(done.stdout)
    assert pages[f"{site}/mixed/gone.html"]["status"] == 404
    other = f"{site.replace('127.0.0.1', 'localhost')}/clean/b.html"
    if same_origin:
        assert sorted(pages) == [f"{site}/mixed/gone.html", f"{site}/mixed/index.html"]
    else:
        assert pages[other]["title"] == "B"
    assert "1 failed" in done.stderr


def test_crawl_stops_at_max_pages(site):
    done = run("crawl", f"{site}/clean/index.html", "--max-pages", "2", "--concurrency", "1")
    assert done.returncode == 0, done.stderr
    # One at a time from the start: the start page, then its first link.
    assert list(_lines(done.stdout)) == [f"{site}/clean/index.html", f"{site}/clean/a.html"]


def test_an_unreachable_crawl_start_is_a_failed_page(refused_url):
    done = run("crawl", refused_url)
    assert done.returncode == 1
    [(url, line)] = _lines(done.stdout).items()
    assert url == refused_url and "ERR_CONNECTION_REFUSED" in line["error"]
    # Failed pages carry their time too, as the help promises.
    assert sorted(line) == ["error", "time"]
    assert isinstance(line["time"], float) and line["time"] > 0


def test_crawl_progress_counts_pages_out_of_max_pages_with_the_time_left(site, tmp_path):
    pytest.importorskip("tqdm")
    import fcntl
    import pty
    import termios

    # The bar is drawn on a terminal only: stderr is one here, 120 columns wide.
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    with os.fdopen(leader, "rb", buffering=0) as terminal:
        done = subprocess.run(
            [sys.executable, "-m", "tamberlind", "crawl", f"{site}/clean/index.html",
             "--max-pages", "2", "--concurrency", "1", "--out", str(tmp_path / "p.jsonl")],
            stderr=follower, stdout=subprocess.DEVNULL, timeout=4 * PATIENCE,
            env=os.environ.copy())
        os.close(follower)
        drawn = b""
        while True:
            try:
                chunk = terminal.read(65536)
            except OSError:  # the terminal's other end has closed
                break
            if not chunk:
                break
            drawn += chunk
    assert done.returncode == 0
    text = drawn.decode(errors="replace")
    assert "2/2" in text and "100%" in text, text
    # tqdm's "[elapsed<remaining, rate]": the time left is shown once a total is known.
    assert "1/2 [" in text and "<" in text.split("1/2 [", 1)[1], text


def test_version():
    import tamberlind

    done = run("--version")
    assert done.returncode == 0
    assert done.stdout == f"tamberlind {tamberlind.__version__}\n"
    # One version for the package and its metadata.
    pyproject = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    assert f'version = "{tamberlind.__version__}"' in pyproject


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ([], "the following arguments are required: COMMAND"),
        (["shoot", "http://x"], "invalid choice: 'shoot'"),
        (["screenshot", "http://x"], "the following arguments are required: FILE"),
        (["screenshot", "http://x", "f.png", "--viewport", "640by480"],
         "expected WIDTHxHEIGHT such as 1280x720, not '640by480'"),
        (["screenshot", "http://x", "f.png", "--viewport", "0x480"], "not '0x480'"),
        (["pdf", "example.com", "f.pdf"], "not an http, https or file URL: 'example.com'"),
        (["crawl", "http://x", "--max-pages", "0"], "expected a whole number of at least 1"),
        (["crawl", "http://x", "--concurrency", "many"], "not 'many'"),
    ],
)
def test_bad_usage_exits_2(tmp_path, args, message):
    done = run(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert "usage: tamberlind" in done.stderr and message in done.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("command", "mentions"),
    [
        ([], ["screenshot", "pdf", "crawl", "Exit status"]),
        (["screenshot"], ["--full-page", "--viewport WxH"]),
        (["pdf"], ["URL FILE"]),
        (["crawl"], ["--same-origin", "--max-pages N", "--concurrency N", "--out FILE.jsonl"]),
    ],
)
def test_help(command, mentions):
    done = run(*command, "--help")
    assert done.returncode == 0
    assert all(m in done.stdout for m in mentions), done.stdout


def test_installed_command():
    script = Path(sys.executable).parent / "tamberlind"
    done = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=PATIENCE)
    assert done.returncode == 0 and "usage: tamberlind" in done.stdout


def test_crawl_example_visits_every_sample_page(tmp_path):
    example = Path(__file__).resolve().parents[2] / "examples" / "crawl.py"
    done = subprocess.run([sys.executable, str(example)], capture_output=True, text=True,
                          timeout=4 * PATIENCE, env=os.environ.copy(), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    titles = [line for line in done.stdout.splitlines() if "'Page " in line]
    assert sorted(line.split("'")[1] for line in titles) == sorted(f"Page {n}" for n in range(30))
    assert '"leases_granted": 30' in done.stdout


@pytest.fixture
def endless_site():
    """Pages that each link to two new ones, slowly: a crawl of it runs until it is stopped."""

    class Endless(SimpleHTTPRequestHandler):
        def do_GET(self):
            import time

            time.sleep(0.1)
            n = int(self.path.rsplit("/", 1)[-1] or 0)
            body = f'<a href="/p/{2 * n + 1}">a</a><a href="/p/{2 * n + 2}">b</a>'.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Endless)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/p/0"
    httpd.shutdown()
    httpd.server_close()


def _processes_mentioning(text: str) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and text.encode() in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue  # gone meanwhile
    return found


@pytest.mark.parametrize(("signum", "status"), [(2, 130), (15, 143)], ids=["SIGINT", "SIGTERM"])
def test_a_signal_mid_crawl_closes_the_browser_and_removes_its_profile(endless_site, tmp_path,
                                                                        signum, status):
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    crawl = subprocess.Popen(
        [sys.executable, "-m", "tamberlind", "crawl", endless_site, "--max-pages", "100000",
         "--concurrency", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    def profiles() -> list[Path]:
        # Where the engine puts them: the temporary directory, or /tmp when its path is long.
        own = f"tamberlind-{crawl.pid}-"
        return [p for d in (tmp_path, Path("/tmp")) for p in d.iterdir() if p.name.startswith(own)]

    try:
        first = crawl.stdout.readline()  # pages are being visited: the browser is up
        assert json.loads(first)["url"].startswith(endless_site.rsplit("/", 1)[0])
        [profile] = profiles()
        crawl.send_signal(signum)
        _, err = crawl.communicate(timeout=4 * PATIENCE)
    finally:
        if crawl.poll() is None:
            crawl.kill()
            crawl.wait()
    assert crawl.returncode == status, err
    assert profiles() == [] and list(tmp_path.iterdir()) == []
    assert _processes_mentioning(str(profile)) == []
