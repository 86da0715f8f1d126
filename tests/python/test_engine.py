"""Engine: launching, the options of new_page and their validation, closing."""

from __future__ import annotations

import pytest

import tamberlind._errors as errors
from conftest import _browser_children
from tamberlind._native import Engine, Lease, Page


async def test_launch_starts_no_browser_until_a_page_is_asked_for():
    before = set(_browser_children())
    engine = await Engine.launch()
    try:
        assert set(_browser_children()) == before
        page = Page(await engine.new_page())
        assert await page.evaluate("1 + 1") == 2
        assert set(_browser_children()) - before
        await page.close()
    finally:
        assert await engine.close() is None
    assert set(_browser_children()) == before
    with pytest.raises(errors.Error, match="^engine is shut down$"):
        await engine.new_page()
    assert await engine.close() is None


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"max_browsers": -1}, OverflowError),
        ({"max_browsers": 1.5}, TypeError),
        ({"headless": 1}, TypeError),
        ({"executable_path": 3}, TypeError),
        ({"nope": 1}, TypeError),
    ],
)
async def test_launch_binding_failures_raise_from_the_call(kwargs, error):
    with pytest.raises(error):
        Engine.launch(**kwargs)


async def test_launch_failures_fail_the_awaitable(tmp_path):
    engine = await Engine.launch(executable_path=tmp_path / "no-such-browser")
    try:
        with pytest.raises(errors.Error):
            await engine.new_page()
    finally:
        await engine.close()


async def test_new_page_gives_a_lease(engine):
    lease = await engine.new_page()
    assert type(lease) is Lease
    page = Page(lease)
    await page.close()


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        # Binding: kinds first, whatever comes later.
        ({"user_agent": 1, "color_scheme": "Dark"}, TypeError, "user_agent"),
        ({"permissions": "geolocation"}, TypeError, "permissions"),
        ({"permissions": ["ok", 3]}, TypeError, "permissions"),
        ({"device_scale_factor": "2"}, TypeError, "device_scale_factor"),
        ({"bogus": 1}, TypeError, "bogus"),
        # Then the colour scheme, then the records in order.
        ({"color_scheme": "Dark"}, ValueError,
         'color_scheme must be light, dark or no-preference, not "Dark"'),
        ({"color_scheme": 'x"\t', "viewport": [1]}, ValueError,
         'color_scheme must be light, dark or no-preference, not "x\\"\\t"'),
        ({"color_scheme": "dark", "viewport": {"width": 1280}}, ValueError,
         "viewport: missing field `height`"),
        ({"proxy": {"bypass": "x"}, "viewport": [1]}, ValueError,
         "proxy: missing field `server`"),
        ({"proxy": ["http://p:1", None, None]}, ValueError,
         "proxy: invalid length 3, expected struct ProxyOptions with 4 elements"),
        ({"proxy": {"server": "http://p:1", "username": 5}}, ValueError,
         "proxy: field `username`: invalid type: integer `5`, expected a string"),
        ({"geolocation": [1, 2, None]}, ValueError,
         "geolocation: field `accuracy`: invalid type: null, expected f64"),
        ({"geolocation": {"latitude": 1}}, ValueError, "geolocation: missing field `longitude`"),
        ({"geolocation": [1, 2, 3, 4]}, ValueError,
         "geolocation: invalid length 4, expected struct GeolocationOptions with 2 or 3 elements"),
        ({"viewport": [float("inf"), 1]}, ValueError, "[json.exception.parse_error"),
    ],
)
async def test_new_page_validation_raises_from_the_call(engine, kwargs, error, message):
    with pytest.raises(error) as info:
        engine.new_page(**kwargs)
    text = str(info.value)
    assert message in text
    if error is ValueError and not message.startswith("[json"):
        assert text == message


async def test_new_page_storage_state_file(engine, tmp_path):
    with pytest.raises(FileNotFoundError):
        engine.new_page(storage_state=str(tmp_path / "missing.json"))
    # A str is always a file name, never JSON text.
    with pytest.raises(FileNotFoundError):
        engine.new_page(storage_state='{"cookies": []}')
    broken = tmp_path / "broken.json"
    broken.write_text("{nope")
    with pytest.raises(ValueError) as info:
        engine.new_page(storage_state=broken)
    assert str(info.value).startswith(f"storage_state {broken}: ")


@pytest.mark.parametrize(
    "kwargs",
    [
        {"user_agent": "x"},
        {"locale": "de-DE"},
        {"timezone_id": "Europe/Berlin"},
        {"geolocation": [1, 2]},
        {"viewport": [1280, 720]},
        {"device_scale_factor": 2},
        {"color_scheme": "dark"},
        {"permissions": ("geolocation",)},
        {"storage_state": {"cookies": [], "origins": []}},
    ],
)
async def test_context_options_not_built_yet_are_refused_not_ignored(engine, kwargs):
    (name,) = kwargs
    with pytest.raises(NotImplementedError, match=name):
        engine.new_page(**kwargs)


async def test_options_given_as_none_are_absent(engine):
    page = Page(await engine.new_page(proxy=None, user_agent=None, permissions=None, viewport=None,
                                      storage_state=None, color_scheme=None))
    assert await page.evaluate("1") == 1
    await page.close()
    page = Page(await engine.new_page(permissions=[]))
    await page.close()


async def test_proxy_applies_to_the_new_context(engine):
    # A proxy that refuses every connection (loopback hosts bypass proxies, so the target is a
    # name that exists nowhere): only the page that has the proxy goes through it.
    page = Page(await engine.new_page(proxy={"server": "http://127.0.0.1:9"}))
    plain = Page(await engine.new_page())
    try:
        with pytest.raises(errors.Error, match="ERR_PROXY_CONNECTION_FAILED"):
            await page.goto("http://tamberlind.invalid/")
        with pytest.raises(errors.Error) as info:
            await plain.goto("http://tamberlind.invalid/")
        assert "PROXY" not in str(info.value)
    finally:
        await page.close()
        await plain.close()
