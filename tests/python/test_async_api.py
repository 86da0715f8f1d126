"""The asyncio layer: context managers that close what they opened."""

from __future__ import annotations

import pytest

import tamberlind
from tamberlind import async_api


async def test_context_managers_close_the_page_and_the_engine(server):
    async with await async_api.Engine.launch(max_browsers=1) as engine:
        async with await engine.new_page() as page:
            assert isinstance(page, async_api.Page)
            await page.goto(f"{server}/basic.html")
            assert await page.title() == "Basic page"
        with pytest.raises(tamberlind.Error, match="^page closed$"):
            await page.title()
    with pytest.raises(tamberlind.Error, match="^engine is shut down$"):
        await engine.new_page()


async def test_page_element_forms_take_the_locator_options(engine, server):
    page = async_api.Page(await engine.new_page())
    try:
        await page.goto(f"{server}/actions.html", wait_until="domcontentloaded", timeout=0)
        await page.click("#target", button="right", modifiers=["Shift"])
        seen = await page.evaluate("window.events.splice(0)")
        assert [(e["type"], e["button"], e["shift"]) for e in seen][0] == ("mousedown", 2, True)
        await page.fill("#q", "typed", timeout=5000)
        assert await page.input_value("#q") == "typed"
        with pytest.raises(tamberlind.Error, match="timeout after 200ms"):
            await page.wait_for_selector("#nothing", timeout=200)
    finally:
        await page.close()


async def test_goto_takes_a_time_limit_of_its_own(engine, server):
    page = async_api.Page(await engine.new_page())
    try:
        with pytest.raises(tamberlind.TimeoutError, match="300ms"):
            await page.goto(f"{server}/hang", timeout=300)
    finally:
        await page.close()
