"""The pytest plugin, run as users run it: fixtures with no asyncio configuration, evidence of a
failing test, the page leak check, and pytest-xdist workers."""

from __future__ import annotations

import importlib.metadata
import json
import shutil
from pathlib import Path

import pytest

# The plugin loads through its entry point once the package is installed; from a source tree it
# is named on the command line instead.
_REGISTERED = any(
    e.value == "tamberlind.pytest_plugin"
    for e in importlib.metadata.entry_points(group="pytest11"))
PLUGIN = [] if _REGISTERED else ["-p", "tamberlind.pytest_plugin"]


def run(pytester: pytest.Pytester, *args: str) -> pytest.RunResult:
    # Strict asyncio mode, pytest's default: the plugin alone must make async tests run.
    # Another page plugin installed beside ours (pytest-playwright) would take the `page` name.
    return pytester.runpytest_subprocess(
        *PLUGIN, "-p", "no:cacheprovider", "-p", "no:playwright", "--tamberlind-max-browsers=1",
        *args, timeout=300)


def test_fixtures_need_no_asyncio_configuration(pytester):
    pytester.makepyfile(
        """
        import pytest

        ENGINES = set()

        @pytest.fixture
        def page_options():
            return {"viewport": {"width": 400, "height": 300}}

        async def test_page(page, engine):
            ENGINES.add(id(engine))
            await page.goto("data:text/html,<title>one</title>")
            assert (await page.title(), await page.evaluate("innerWidth")) == ("one", 400)

        async def test_new_page(page, new_page, engine):
            ENGINES.add(id(engine))
            other = await new_page(viewport={"width": 500, "height": 300})
            await other.goto("data:text/html,<title>two</title>")
            assert await other.title() == "two"
            assert await other.evaluate("innerWidth") == 500
            assert await page.evaluate("innerWidth") == 400
            assert len(ENGINES) == 1  # one engine for the session

        def test_sync_page(sync_page):
            sync_page.goto("data:text/html,<title>three</title>")
            assert sync_page.title() == "three"
        """)
    result = run(pytester)
    result.assert_outcomes(passed=3)
    assert result.ret == 0


def test_a_failing_test_leaves_its_screenshot_and_console_log(pytester):
    pytester.makepyfile(
        test_evidence="""
        async def test_fails(page):
            await page.goto(
                "data:text/html,<h1>broken</h1><script>console.warn('seen by the page')</script>")
            assert await page.title() == "a title it does not have"

        async def test_passes(page):
            await page.goto("data:text/html,<p>fine</p>")
        """)
    result = run(pytester, "--tamberlind-output=evidence")
    result.assert_outcomes(passed=1, failed=1)
    out = pytester.path / "evidence"
    files = sorted(p.name for p in out.iterdir())
    assert files == ["test_evidence.py-test_fails.console.txt", "test_evidence.py-test_fails.png"]
    assert (out / files[1]).read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert (out / files[0]).read_text() == "[warning] seen by the page\n"


def test_pages_never_closed_fail_the_session(pytester):
    pytester.makepyfile(
        test_leaks="""
        KEPT = []

        async def test_keeps_a_page_open(engine):
            KEPT.append(await engine.new_page())

        async def test_drops_a_page(engine):
            await engine.new_page()

        async def test_closes_its_page(engine):
            page = await engine.new_page()
            await page.close()

        def test_fixture_pages_are_closed_for_the_test(sync_page, page_options):
            sync_page.title()
        """)
    result = run(pytester)
    result.assert_outcomes(passed=4)
    assert result.ret == pytest.ExitCode.TESTS_FAILED
    text = result.stdout.str()
    assert "tamberlind: pages never closed" in text
    assert "test_leaks.py::test_keeps_a_page_open: a page was left open" in text
    assert "test_leaks.py::test_drops_a_page: a page was dropped without close()" in text
    assert "test_closes_its_page:" not in text and "test_fixture_pages" not in text


def test_each_xdist_worker_has_its_own_engine(pytester):
    pytest.importorskip("xdist")
    pytester.makepyfile(
        test_workers="""
        import json, os

        def record(engine):
            with open("engines.jsonl", "a") as f:
                f.write(json.dumps([os.environ["PYTEST_XDIST_WORKER"], os.getpid(),
                                    id(engine)]) + "\\n")

        async def test_a(page, engine):
            record(engine); await page.goto("data:text/html,<p>a</p>")

        async def test_b(page, engine):
            record(engine); await page.goto("data:text/html,<p>b</p>")

        async def test_c(page, engine):
            record(engine); await page.goto("data:text/html,<p>c</p>")

        async def test_d(page, engine):
            record(engine); await page.goto("data:text/html,<p>d</p>")
        """)
    result = run(pytester, "-n", "2")
    result.assert_outcomes(passed=4)
    rows = [json.loads(line) for line in (pytester.path / "engines.jsonl").read_text().splitlines()]
    by_worker: dict[str, set[tuple[int, int]]] = {}
    for worker, pid, engine in rows:
        by_worker.setdefault(worker, set()).add((pid, engine))
    assert sorted(by_worker) == ["gw0", "gw1"]
    assert all(len(engines) == 1 for engines in by_worker.values())


def test_the_example_test_file_passes(pytester):
    examples = Path(__file__).resolve().parents[2] / "examples"
    shutil.copy(examples / "quickstart_page.html", pytester.path)
    pytester.makepyfile(test_example=(examples / "test_example.py").read_text())
    result = run(pytester)
    result.assert_outcomes(passed=3)
