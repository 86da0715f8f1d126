"""A typical script of the asyncio API, checked by `mypy --strict` (`make typecheck`): the types
a user's editor and checker see, pinned with assert_type. Runnable, but not run by the suite."""

from __future__ import annotations

import asyncio
import re

from typing_extensions import assert_type

from tamberlind import Error, expect
from tamberlind.async_api import (
    ConsoleMessage,
    Engine,
    EngineStats,
    JobResult,
    Locator,
    LocatorAssertions,
    Page,
    PageAssertions,
    Request,
    Response,
    Route,
)


async def title_of(page: Page, url: str) -> str:
    await page.goto(url, wait_until="domcontentloaded")
    return await page.title()


async def main(url: str) -> None:
    async with await Engine.launch(max_browsers=2) as engine:
        assert_type(engine, Engine)
        async with await engine.new_page(viewport={"width": 800, "height": 600}) as page:
            assert_type(page, Page)
            response = await page.goto(url)
            assert_type(response, Response | None)
            if response is not None:
                assert_type(await response.body(), bytes)
                assert_type(response.request, Request)

            heading = page.get_by_role("heading", name="Welcome").first
            assert_type(heading, Locator)
            assert_type(await heading.text_content(), str | None)
            assert_type(await page.locator("li").all_inner_texts(), list[str])
            await page.fill("#name", "Ada")
            await heading.click(modifiers=["Shift"], position={"x": 1, "y": 2})
            rows = page.locator("tr", has=page.get_by_role("checkbox", checked=True),
                                has_not_text=re.compile("draft", re.I))
            assert_type(rows.filter(visible=True).or_(heading).and_(rows), Locator)
            async with page.expect_file_chooser() as chooser:
                await page.get_by_role("button", name=re.compile("^upload", re.I)).click()
            assert_type(await (await chooser.value).set_files("a.txt"), None)
            await expect(heading).to_have_accessible_name("Welcome", ignore_case=True)

            assert_type(expect(heading), LocatorAssertions)
            assert_type(expect(page), PageAssertions)
            await expect(heading).to_have_text(re.compile("Welcome"), timeout=1000)
            await expect(heading).not_to_be_hidden()
            await expect(heading).not_.to_have_count(0)
            await expect(page).not_to_have_url("about:blank")

            async def handle(route: Route, request: Request) -> None:
                await route.fulfill(json={"method": request.method})

            await page.route("**/api/**", handle)
            messages: list[ConsoleMessage] = []
            page.on("console", messages.append)
            async with page.expect_response(lambda r: r.status == 200) as info:
                await page.evaluate("fetch('/api/x')")
            assert_type(await info.value, Response)
            async with page.expect_popup() as popup:
                await page.click("a[target=_blank]")
            assert_type(await popup.value, Page)
            assert_type(await page.screenshot(full_page=True), bytes)

        async for result in engine.map(title_of, [url, url], concurrency=2):
            assert_type(result, JobResult[str, str])
            print(result.item, result.value if result.ok else result.error)
        assert_type(engine.stats(), EngineStats)


if __name__ == "__main__":
    try:
        asyncio.run(main("https://example.com"))
    except Error as e:
        print(f"failed: {e}")
