"""A small test file for pytest, using tamberlind's fixtures and `expect`.

    pytest examples/test_example.py

With tamberlind installed, nothing else is needed: the `page`, `new_page` and `engine` fixtures
come with the package, asyncio objects for `async def` tests and blocking ones for plain tests. A failing test leaves a screenshot and the page's console log in test-results/.
"""

from __future__ import annotations

import re
from collections.abc import Awaitable, Callable
from pathlib import Path

from tamberlind import expect, sync_api
from tamberlind.async_api import Page
from tamberlind.sync_api import expect as expect_blocking

PAGE = Path(__file__).resolve().with_name("quickstart_page.html").as_uri()


async def test_title_and_sections(page: Page) -> None:
    response = await page.goto(PAGE)
    assert response is None or response.ok
    await expect(page).to_have_title("tamberlind quickstart")
    await expect(page.locator("h2")).to_have_count(4)
    await expect(page.locator("h2")).to_have_text(
        ["1. Lease", "2. Navigate", "3. Read", re.compile(r"Capture$")])
    await expect(page.locator("#missing")).not_to_be_attached()


async def test_a_second_page_is_its_own(
    page: Page, new_page: Callable[..., Awaitable[Page]]
) -> None:
    other = await new_page(viewport={"width": 480, "height": 640})
    await page.goto(PAGE)
    await other.goto(PAGE)
    await page.evaluate("document.title = 'changed here only'")
    await expect(page).to_have_title("changed here only")
    await expect(other).to_have_title("tamberlind quickstart")
    assert await other.evaluate("innerWidth") == 480


def test_without_asyncio(page: sync_api.Page) -> None:
    page.goto(PAGE)
    expect_blocking(page.get_by_role("heading", name="3. Read")).to_be_visible()
    assert page.title() == "tamberlind quickstart"
