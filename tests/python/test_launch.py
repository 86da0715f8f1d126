"""The first launch as a new user meets it: as root without any variable, browsers that cannot
start (and what the error says), which browser the search picks, the default viewport."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tamberlind
from conftest import PATIENCE
from tamberlind.async_api import Engine

HEADLESS_SHELL = "/usr/lib/chromium/chromium-headless-shell"
FULL_CHROMIUM = "/usr/lib/chromium/chromium"
_SEARCH_VARIABLES = ("TAMBERLIND_CHROMIUM", "CHROME", "CHROMIUM", "GOOGLE_CHROME",
                     "TAMBERLIND_NO_SANDBOX", "PLAYWRIGHT_BROWSERS_PATH")

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="the sandbox decision differs as root")


def run_python(code: str, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=4 * PATIENCE, env=env)


def bare_env(**extra: str) -> dict[str, str]:
    """This process's environment without any variable that steers the launch."""
    env = {k: v for k, v in os.environ.items() if k not in _SEARCH_VARIABLES}
    env.update(extra)
    return env


@root_only
def test_as_root_without_the_variable_the_sandbox_is_off_and_said_so_once():
    # Two browsers, so that "once" means once per process, not once per launch.
    done = run_python("""
        import asyncio, logging
        from tamberlind.async_api import Engine
        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")

        async def main():
            async with await Engine.launch(max_browsers=2, max_pages_per_browser=1,
                                           spare_pages=0) as engine:
                pages = [await engine.new_page(), await engine.new_page()]
                assert len({b.pid for b in engine.stats().browsers}) == 2
                print(await pages[0].evaluate("1 + 1"))
                for page in pages:
                    await page.close()

        asyncio.run(main())
    """, bare_env(TAMBERLIND_CHROMIUM=HEADLESS_SHELL))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2"
    notices = [line for line in done.stderr.splitlines() if "without its sandbox" in line]
    assert len(notices) == 1, done.stderr
    assert notices[0].startswith("INFO tamberlind.cdp.launch running as root")
    assert "explicit opt-in" not in done.stderr


@root_only
@pytest.mark.parametrize("insist", ["argument", "variable"])
async def test_insisting_on_the_sandbox_as_root_fails_naming_the_cause(monkeypatch, insist):
    if insist == "variable":
        monkeypatch.setenv("TAMBERLIND_NO_SANDBOX", "0")
        settings = {}
    else:
        monkeypatch.delenv("TAMBERLIND_NO_SANDBOX", raising=False)
        settings = {"no_sandbox": False}
    async with await Engine.launch(**settings) as engine:
        with pytest.raises(tamberlind.Error) as failed:
            await engine.new_page()
    text = str(failed.value)
    assert "chromium exited at start" in text
    assert "its sandbox could not start" in text and "TAMBERLIND_NO_SANDBOX=1" in text
    # Chromium's own words, quoted.
    assert "Running as root without --no-sandbox is not supported" in text


@pytest.fixture
def fake_browsers(tmp_path):
    """Writes executable scripts that stand in for browsers: each prints a line naming itself on
    stderr and exits, as a browser that cannot start does."""

    def make(relative: str, words: str, status: int = 1) -> Path:
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"#!/bin/sh\necho '{words}' >&2\nexit {status}\n")
        path.chmod(0o755)
        return path

    return make


async def test_a_browser_missing_a_shared_library_is_named(fake_browsers):
    fake = fake_browsers("chrome", "chrome: error while loading shared libraries: libnss3.so: "
                                   "cannot open shared object file: No such file or directory", 127)
    async with await Engine.launch(executable_path=str(fake)) as engine:
        with pytest.raises(tamberlind.Error) as failed:
            await engine.new_page()
    text = str(failed.value)
    assert "chromium exited at start (exit status: 127)" in text
    assert "a shared library it needs is missing" in text
    assert "libnss3.so: cannot open shared object file" in text


@pytest.mark.parametrize(
    ("make", "why"),
    [
        (lambda tmp: tmp / "missing", "does not exist"),
        (lambda tmp: tmp, "is a directory"),
        (lambda tmp: (tmp / "plain").write_text("x") and tmp / "plain", "is not executable"),
    ],
    ids=["missing", "directory", "not-executable"],
)
async def test_a_browser_path_that_cannot_run_fails_at_once_naming_it(tmp_path, monkeypatch,
                                                                        make, why):
    path = str(make(tmp_path))
    async with await Engine.launch(executable_path=path) as engine:
        with pytest.raises(tamberlind.Error,
                           match=f'executable_path "{path}" {why}$'):
            await engine.new_page()
    # The variable is as binding: no other browser is launched in its place.
    monkeypatch.setenv("TAMBERLIND_CHROMIUM", path)
    async with await Engine.launch() as engine:
        with pytest.raises(tamberlind.Error,
                           match=f'TAMBERLIND_CHROMIUM names "{path}", which {why}$'):
            await engine.new_page()


def test_the_search_prefers_a_headless_shell_on_path(tmp_path, fake_browsers):
    # A full browser in Playwright's Linux cache and a headless shell on PATH: the shell is
    # launched (it is a stand-in, so the launch fails with its words).
    fake_browsers("bin/chrome-headless-shell", "the headless shell from PATH")
    fake_browsers("home/.cache/ms-playwright/chromium-1181/chrome-linux/chrome",
                  "the full browser from the cache")
    done = run_python("""
        import asyncio
        from tamberlind.async_api import Engine

        async def main():
            async with await Engine.launch() as engine:
                await engine.new_page()

        asyncio.run(main())
    """, bare_env(PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}", HOME=str(tmp_path / "home")))
    assert done.returncode == 1
    assert "the headless shell from PATH" in done.stderr, done.stderr


@pytest.mark.parametrize("executable", [HEADLESS_SHELL, FULL_CHROMIUM])
async def test_the_default_viewport_is_the_same_whichever_build_runs(executable):
    async with await Engine.launch(executable_path=executable, max_browsers=1) as engine:
        async with await engine.new_page() as page:
            assert await page.evaluate("[innerWidth, innerHeight]") == [1280, 720]
