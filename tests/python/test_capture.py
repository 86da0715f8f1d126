"""Capturing a page: PDF with paper options, screenshots as JPEG, of a clip or without the
background, the page's HTML with its doctype, emulated media, and per-call time limits."""

from __future__ import annotations

import re
import struct
import zlib

import pytest

from tamberlind.async_api import Page, TimeoutError as OurTimeout

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
async def epage(engine):
    p = Page(await engine.new_page(viewport={"width": 800, "height": 600}))
    yield p
    await p.close()


def page_count(pdf: bytes) -> int:
    return len(re.findall(rb"/Type\s*/Page(?![a-zA-Z])", pdf))


def media_box(pdf: bytes) -> tuple[float, float]:
    found = re.search(rb"/MediaBox\s*\[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\]", pdf)
    assert found, "no MediaBox"
    return float(found.group(1)), float(found.group(2))


def png_chunks(data: bytes):
    assert data.startswith(PNG_SIGNATURE)
    at = len(PNG_SIGNATURE)
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, data[at + 8:at + 8 + length]
        at += 12 + length


def png_first_pixel(data: bytes) -> tuple[int, ...]:
    """The top-left pixel as RGBA: whatever filter the first row uses, its first pixel is stored
    as it is, since every predictor is zero there."""
    chunks = list(png_chunks(data))
    header = chunks[0][1]
    width, height, depth, color = struct.unpack(">IIBB", header[:10])
    assert depth == 8 and color in (2, 6)
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    pixel = tuple(raw[1:1 + (4 if color == 6 else 3)])
    return pixel if color == 6 else pixel + (255,)


@pytest.mark.parametrize(
    ("options", "pages", "size"),
    [
        ({}, 3, (612, 792)),  # 3000 px on 11 in pages of 96 px an inch
        ({"landscape": True}, 4, (792, 612)),
        ({"format": "a4"}, 3, (595.92, 842.88)),
        ({"page_ranges": "2-3"}, 2, (612, 792)),
        ({"margin": {"top": "1in", "bottom": "96px"}}, 4, (612, 792)),  # 9 in of content a page
        ({"width": "10in", "height": 1920}, 2, (720, 1440)),
    ],
    ids=["letter", "landscape", "a4", "ranges", "margins", "size"],
)
async def test_pdf_of_a_long_page(epage, server, options, pages, size):
    await epage.goto(f"{server}/tall.html")
    pdf = await epage.pdf(**options)
    assert pdf.startswith(b"%PDF-")
    assert page_count(pdf) == pages
    assert media_box(pdf) == pytest.approx(size, abs=1)


async def test_pdf_writes_the_file_and_prints_backgrounds_only_when_asked(epage, server, tmp_path):
    await epage.goto(f"{server}/tall.html")
    target = tmp_path / "out" / "page.pdf"
    plain = await epage.pdf(path=target)
    assert target.read_bytes() == plain
    # The page's gradient is a background: drawn (as a shading) only with print_background.
    with_background = await epage.pdf(print_background=True)
    assert b"/Shading" in with_background and b"/Shading" not in plain


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"format": "B9"}, ValueError, "Letter, Legal"),
        ({"scale": 3}, ValueError, "from 0.1 to 2"),
        ({"margin": {"top": "1 parsec"}}, ValueError, "a length such as"),
        ({"margin": {"up": 1}}, ValueError, "only top, right, bottom and left"),
        ({"width": "-1in"}, ValueError, "a length such as"),
    ],
)
async def test_pdf_refusals(epage, options, error, message):
    with pytest.raises(error, match=message):
        await epage.pdf(**options)


async def test_jpeg_screenshots(epage, server, tmp_path):
    await epage.goto(f"{server}/tall.html")
    jpeg = await epage.screenshot(type="jpeg")
    assert jpeg.startswith(b"\xff\xd8\xff")
    # A .jpg path asks for JPEG; a given type wins over the path.
    by_path = await epage.screenshot(path=tmp_path / "shot.JPG", quality=30)
    assert by_path.startswith(b"\xff\xd8\xff") and (tmp_path / "shot.JPG").read_bytes() == by_path
    best = await epage.screenshot(type="jpeg", quality=100)
    assert len(best) > len(by_path)
    assert (await epage.screenshot(path=tmp_path / "x.jpg", type="png")).startswith(PNG_SIGNATURE)
    with pytest.raises(ValueError, match="'quality' is for JPEG only"):
        await epage.screenshot(quality=50)
    with pytest.raises(ValueError, match="'png' or 'jpeg'"):
        await epage.screenshot(type="gif")


async def test_clip_is_from_the_viewport_or_the_page(epage, server):
    await epage.goto(f"{server}/tall.html")
    shot = await epage.screenshot(clip={"x": 10, "y": 20, "width": 30, "height": 40})
    assert struct.unpack(">II", shot[16:24]) == (30, 40)
    # Cut to the viewport: the part past its right edge is not there.
    shot = await epage.screenshot(clip={"x": 780, "y": 0, "width": 50, "height": 10})
    assert struct.unpack(">II", shot[16:24]) == (20, 10)
    # With full_page, the clip may lie below the fold; the page's gradient darkens downwards.
    top = png_first_pixel(await epage.screenshot(clip={"x": 0, "y": 0, "width": 5, "height": 5}))
    low = png_first_pixel(await epage.screenshot(
        full_page=True, clip={"x": 0, "y": 2900, "width": 5, "height": 5}))
    assert sum(low[:3]) < sum(top[:3]) - 100
    with pytest.raises(Exception, match="clip is empty or outside"):
        await epage.screenshot(clip={"x": 900, "y": 0, "width": 10, "height": 10})
    with pytest.raises(ValueError, match="positive width and height"):
        await epage.screenshot(clip={"x": 0, "y": 0, "width": 0, "height": 10})


async def test_omit_background_leaves_the_unpainted_page_transparent(epage, server):
    await epage.goto(f"{server}/basic.html")
    clip = {"x": 700, "y": 500, "width": 10, "height": 10}
    assert png_first_pixel(await epage.screenshot(clip=clip)) == (255, 255, 255, 255)
    assert png_first_pixel(await epage.screenshot(clip=clip, omit_background=True))[3] == 0
    # The page's own background is back afterwards.
    assert png_first_pixel(await epage.screenshot(clip=clip)) == (255, 255, 255, 255)


@pytest.mark.parametrize(
    ("html", "start"),
    [
        ("<!doctype html><p>x", "<!DOCTYPE html><html>"),
        ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" '
         '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd"><p>x',
         '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" '
         '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd"><html>'),
        ('<!DOCTYPE html SYSTEM "about:legacy-compat"><p>x',
         '<!DOCTYPE html SYSTEM "about:legacy-compat"><html>'),
        ("<p>x", "<html>"),
    ],
    ids=["html5", "public", "system", "none"],
)
async def test_content_starts_with_the_doctype(epage, html, start):
    from urllib.parse import quote

    await epage.goto("data:text/html," + quote(html))
    content = await epage.content()
    assert content.startswith(start)
    assert content.endswith("<p>x</p></body></html>")


async def test_emulate_media(engine, server):
    page = Page(await engine.new_page(color_scheme="dark"))
    try:
        await page.goto(f"{server}/basic.html")

        async def matches() -> tuple[bool, bool]:
            return tuple(await page.evaluate(
                "[matchMedia('print').matches, matchMedia('(prefers-color-scheme: dark)').matches]"))

        assert await matches() == (False, True)
        await page.emulate_media(media="print")  # the context's scheme stays
        assert await matches() == (True, True)
        await page.emulate_media(color_scheme="light")  # the media type stays
        assert await matches() == (True, False)
        await page.emulate_media(media="null")
        assert await matches() == (False, False)
        await page.goto(f"{server}/basic.html")  # and so for later documents
        await page.emulate_media(color_scheme="dark")
        assert await matches() == (False, True)
        with pytest.raises(ValueError, match="'print', 'screen' or 'null'"):
            await page.emulate_media(media="tv")
    finally:
        await page.close()


async def test_evaluate_timeout(epage, server):
    await epage.goto(f"{server}/basic.html")
    with pytest.raises(OurTimeout):
        await epage.evaluate("new Promise(() => {})", timeout=2000)
    # 0: no limit.
    assert await epage.evaluate("new Promise(r => setTimeout(() => r(7), 50))", timeout=0) == 7
    assert await epage.evaluate("x => x * 2", 21, timeout=0) == 42
