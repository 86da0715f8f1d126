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
