"""The pytest plugin, run as users run it: fixtures with no asyncio configuration, evidence of a
failing test, the page leak check, and pytest-xdist workers."""

from __future__ import annotations

import importlib.metadata
import json
import re
import shutil
from pathlib import Path

import pytest

# The plugin loads through its entry point once the package is installed; from a source tree it
# is named on the command line instead.
_REGISTERED = any(
    e.value == "tamberlind.pytest_plugin"
    for e in importlib.metadata.entry_points(group="pytest11"))
PLUGIN = [] if _REGISTERED else ["-p", "tamberlind.pytest_plugin"]


def run(pytester: pytest.Pytester, *args: str, playwright: bool = False) -> pytest.RunResult:
    # Strict asyncio mode, pytest's default: the plugin alone must make async tests run.
    # Another page plugin installed beside ours (pytest-playwright) would take the `page` name.
    others = [] if playwright else ["-p", "no:playwright"]
    return pytester.runpytest_subprocess(
        *PLUGIN, "-p", "no:cacheprovider", *others, "--tamberlind-max-browsers=1", *args,
        timeout=300)


# pytest-asyncio in strict mode (pytest's default), in auto mode, and not there at all.
ASYNCIO_SETUPS = {
    "strict": (),
    "auto": ("-o", "asyncio_mode=auto"),
    "without pytest-asyncio": ("-p", "no:asyncio"),
}


@pytest.mark.parametrize("setup", ASYNCIO_SETUPS.values(), ids=ASYNCIO_SETUPS.keys())
def test_fixtures_need_no_asyncio_configuration(pytester, setup):
    pytester.makepyfile(
        """
        import asyncio
        import pytest
        from tamberlind import async_api, sync_api

        ENGINES = set()
        LOOPS = set()

        @pytest.fixture
        def page_options():
            return {"viewport": {"width": 400, "height": 300}}

        async def test_page(page, engine):
            ENGINES.add(id(engine))
            LOOPS.add(id(asyncio.get_running_loop()))
            assert isinstance(page, async_api.Page) and isinstance(engine, async_api.Engine)
            await page.goto("data:text/html,<title>one</title>")
            assert (await page.title(), await page.evaluate("innerWidth")) == ("one", 400)
            await async_api.expect(page.locator("title")).to_have_count(1)

        async def test_new_page(page, new_page, engine):
            ENGINES.add(id(engine))
            LOOPS.add(id(asyncio.get_running_loop()))
            other = await new_page(viewport={"width": 500, "height": 300})
            await other.goto("data:text/html,<title>two</title>")
            assert await other.title() == "two"
            assert await other.evaluate("innerWidth") == 500
            assert await page.evaluate("innerWidth") == 400
            assert len(ENGINES) == 1 and len(LOOPS) == 1  # one engine and loop for the session

        def test_plain_tests_get_blocking_pages(page, new_page, engine, sync_page):
            assert isinstance(page, sync_api.Page) and isinstance(sync_page, sync_api.Page)
            page.goto("data:text/html,<title>three</title>")
            assert page.title() == "three"
            sync_api.expect(page).to_have_title("three")
            assert new_page(viewport={"width": 300, "height": 200}).evaluate("innerWidth") == 300
            other = engine.new_page()
            other.close()

        async def test_prefixed_names(tamberlind_page, tamberlind_engine, tamberlind_new_page):
            assert isinstance(tamberlind_page, async_api.Page)
            assert await (await tamberlind_new_page()).evaluate("1 + 1") == 2
        """)
    result = run(pytester, *setup)
    result.assert_outcomes(passed=4)
    assert result.ret == 0


def test_wrong_expectations_fail_with_a_short_report(pytester):
    pytester.makepyfile(
        test_wrong="""
        from tamberlind.async_api import expect as async_expect
        from tamberlind.sync_api import expect

        def test_plain(page):
            page.goto("data:text/html,<h1>Right</h1>")
            expect(page.locator("h1")).to_have_text("Wrong", timeout=300)

        async def test_async(page):
            await page.goto("data:text/html,<h1>Right</h1>")
            await async_expect(page.locator("h1")).to_have_text("Wrong", timeout=300)

        async def test_not_awaited(page):
            await page.goto("data:text/html,<h1>Right</h1>")
            async_expect(page.locator("h1")).to_have_text("Wrong")

        async def test_kept_and_not_awaited(page):
            kept = async_expect(page).not_.to_have_title("x")

        def test_asyncio_expect_in_a_plain_test(page):
            page.goto("data:text/html,<h1>Right</h1>")
            async_expect(page.locator("h1")).to_have_text("Right")
        """)
    result = run(pytester, "--tamberlind-screenshot=off")
    result.assert_outcomes(failed=5)
    text = result.stdout.str()
    for name in ("test_plain", "test_async"):
        report = _section(result.stdout.lines, name)
        assert len(report) < 30, "\n".join(report)
        body = "\n".join(report)
        assert "Locator expected to have text 'Wrong'" in body
        assert "Actual value: 'Right'" in body
        assert 'to_have_text("Wrong", timeout=300)' in body  # the test's own line
        assert "tamberlind" not in body.replace("tamberlind.", ""), body  # no frames of ours
    assert "expect(...).to_have_text(...) was never awaited (" in text
    assert "test_wrong.py:14)" in text
    assert "expect(...).not_to_have_title(...) was never awaited (" in text
    assert "use tamberlind.sync_api.expect for the blocking API" in text


def _section(lines: list[str], test: str) -> list[str]:
    """The lines of one test's failure report."""
    start = next(i for i, line in enumerate(lines) if re.search(rf"_ {test} _", line))
    end = next(i for i in range(start + 1, len(lines))
               if re.match(r"^(_{3,} \w|={3,})", lines[i]))
    return lines[start:end]


def test_beside_pytest_playwright(pytester):
    pytest.importorskip("pytest_playwright")
    pytester.makeconftest(
        """
        import os
        import pytest

        @pytest.fixture(scope="session")
        def browser_type_launch_args():
            return {"executable_path": os.environ["TAMBERLIND_CHROMIUM"], "args": ["--no-sandbox"]}
        """)
    pytester.makepyfile(
        test_both="""
        def test_ours(tamberlind_page):
            assert type(tamberlind_page).__module__ == "tamberlind.sync_api"
            tamberlind_page.goto("data:text/html,<title>ours</title>")
            assert tamberlind_page.title() == "ours"

        def test_theirs(page):
            assert type(page).__module__.startswith("playwright.")
            page.goto("data:text/html,<title>theirs</title>")
            assert page.title() == "theirs"
        """)
    result = run(pytester, "-p", "no:asyncio", playwright=True)
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines(["tamberlind: `page` is pytest-playwright's here*-p no:playwright*"])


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
