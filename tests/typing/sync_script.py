"""A typical script of the blocking API, checked by `mypy --strict` (`make typecheck`): the types
a user's editor and checker see, pinned with assert_type. Runnable, but not run by the suite."""

from __future__ import annotations

import re
from collections.abc import Generator

from typing_extensions import assert_type

from tamberlind.sync_api import (
    ConsoleMessage,
    Engine,
    EngineStats,
    Error,
    JobResult,
    Locator,
    LocatorAssertions,
    Page,
    PageAssertions,
    Request,
    Response,
    Route,
    expect,
)


def title_of(page: Page, url: str) -> str:
    page.goto(url, wait_until="domcontentloaded")
    return page.title()


def main(url: str) -> None:
    with Engine.launch(max_browsers=2) as engine:
        assert_type(engine, Engine)
        with engine.new_page(viewport={"width": 800, "height": 600}) as page:
            assert_type(page, Page)
            response = page.goto(url)
            assert_type(response, Response | None)
            if response is not None:
                assert_type(response.body(), bytes)
                assert_type(response.request, Request)

            heading = page.get_by_role("heading", name="Welcome").first
            assert_type(heading, Locator)
            assert_type(heading.text_content(), str | None)
            assert_type(page.locator("li").all_inner_texts(), list[str])
            page.fill("#name", "Ada")
            heading.click(modifiers=["Shift"], position={"x": 1, "y": 2})
            rows = page.locator("tr", has=page.get_by_role("checkbox", checked=True),
                                has_not_text=re.compile("draft", re.I))
            assert_type(rows.filter(visible=True).or_(heading).and_(rows), Locator)
            with page.expect_file_chooser() as chooser:
                page.get_by_role("button", name=re.compile("^upload", re.I)).click()
            assert_type(chooser.value.set_files("a.txt"), None)
            expect(heading).to_have_accessible_name("Welcome", ignore_case=True)

            assert_type(expect(heading), LocatorAssertions)
            assert_type(expect(page), PageAssertions)
            assert_type(expect(heading).to_have_text(re.compile("Welcome"), timeout=1000), None)
            expect(heading).not_to_be_hidden()
            expect(heading).not_.to_have_count(0)
            expect(page).not_to_have_url("about:blank")

            def handle(route: Route, request: Request) -> None:
                route.fulfill(json={"method": request.method})

            page.route("**/api/**", handle)
            messages: list[ConsoleMessage] = []
            page.on("console", messages.append)
            with page.expect_response(lambda r: r.status == 200) as info:
                page.evaluate("fetch('/api/x')")
            assert_type(info.value, Response)
            with page.expect_popup() as popup:
                page.click("a[target=_blank]")
            assert_type(popup.value, Page)
            assert_type(page.screenshot(full_page=True), bytes)

        results = engine.map(title_of, [url, url], concurrency=2)
        assert_type(results, Generator[JobResult[str, str], None, None])
        for result in results:
            print(result.item, result.value if result.ok else result.error)
        assert_type(engine.stats(), EngineStats)


if __name__ == "__main__":
    try:
        main("https://example.com")
    except Error as e:
        print(f"failed: {e}")
