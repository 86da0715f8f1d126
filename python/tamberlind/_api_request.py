"""HTTP requests outside the page that share its context's cookies: ``page.request`` and
``context.request``.

A request carries the cookies the browser would send to its URL, and the cookies its response
sets (on every hop of a redirect) go into the context, so a page of the context sees them and
the next request sends them. The request itself runs on a worker thread with the standard
library's HTTP client, not in the browser: routes do not see it and the context's proxy is not
used.
"""

from __future__ import annotations

import asyncio
import json as _json
import time
import urllib.error
import urllib.parse
import urllib.request
from email.utils import parsedate_to_datetime
from http.cookies import CookieError, SimpleCookie
from typing import TYPE_CHECKING, Any, Optional

from ._errors import Error, TimeoutError

if TYPE_CHECKING:
    from ._context import BrowserContext

_REDIRECTS = frozenset({301, 302, 303, 307, 308})


class APIResponse:
    """What a request got: ``url`` (after redirects), ``status``, ``status_text``, ``ok``,
    ``headers`` (lower-case names; repeats joined by newlines), ``headers_array`` (every line
    as received), and the body through ``body()``, ``text()`` and ``json()``."""

    def __init__(self, url: str, status: int, status_text: str,
                 lines: list[tuple[str, str]], body: bytes) -> None:
        self.url = url
        self.status = status
        self.status_text = status_text
        self.headers_array = [{"name": n, "value": v} for n, v in lines]
        self.headers: dict[str, str] = {}
        for name, value in lines:
            key = name.lower()
            self.headers[key] = f"{self.headers[key]}\n{value}" if key in self.headers else value
        self._body = body

    @property
    def ok(self) -> bool:
        return 200 <= self.status <= 299

    async def body(self) -> bytes:
        return self._body

    async def text(self) -> str:
        return self._body.decode("utf-8", "replace")

    async def json(self) -> Any:
        return _json.loads(self._body)

    async def dispose(self) -> None:
        """Lets go of the body."""
        self._body = b""

    def __repr__(self) -> str:
        return f"<APIResponse {self.status} {self.url}>"


class APIRequestContext:
    """Makes requests with the cookies of one browser context (see the module's docstring)."""

    def __init__(self, context: BrowserContext) -> None:
        self._context = context

    async def get(self, url: str, **options: Any) -> APIResponse:
        return await self.fetch(url, method="GET", **options)

    async def head(self, url: str, **options: Any) -> APIResponse:
        return await self.fetch(url, method="HEAD", **options)

    async def post(self, url: str, **options: Any) -> APIResponse:
        return await self.fetch(url, method="POST", **options)

    async def put(self, url: str, **options: Any) -> APIResponse:
        return await self.fetch(url, method="PUT", **options)

    async def patch(self, url: str, **options: Any) -> APIResponse:
        return await self.fetch(url, method="PATCH", **options)

    async def delete(self, url: str, **options: Any) -> APIResponse:
        return await self.fetch(url, method="DELETE", **options)

    async def fetch(
        self,
        url: str,
        *,
        method: Optional[str] = None,
        params: Optional[dict[str, Any]] = None,
        headers: Optional[dict[str, str]] = None,
        data: Any = None,
        form: Optional[dict[str, Any]] = None,
        timeout: Optional[float] = None,
        fail_on_status_code: bool = False,
        max_redirects: int = 20,
    ) -> APIResponse:
        """Sends ``method`` (GET, or POST with a body) to ``url`` (relative to the context's
        ``base_url``), with ``params`` added to the query. ``data`` is the body: bytes or text
        as they are, anything else as JSON; ``form`` sends fields form-encoded. Redirects are
        followed up to ``max_redirects`` (0: none). ``timeout`` is in milliseconds (30 s by
        default; 0: none); running out raises :class:`TimeoutError`. With
        ``fail_on_status_code``, a status outside 200-299 raises :class:`Error`."""
        if data is not None and form is not None:
            raise ValueError("give at most one of data and form")
        base = self._context.base_url
        if base and "://" not in url:
            url = urllib.parse.urljoin(base, url)
        if params:
            query = urllib.parse.urlencode({k: str(v) for k, v in params.items()})
            url += ("&" if urllib.parse.urlsplit(url).query else "?") + query
        sent = {k: str(v) for k, v in (headers or {}).items()}
        body: Optional[bytes] = None
        if form is not None:
            body = urllib.parse.urlencode({k: str(v) for k, v in form.items()}).encode()
            _default(sent, "Content-Type", "application/x-www-form-urlencoded")
        elif isinstance(data, bytes):
            body = data
            _default(sent, "Content-Type", "application/octet-stream")
        elif isinstance(data, str):
            body = data.encode()
            _default(sent, "Content-Type", "text/plain")
        elif data is not None:
            body = _json.dumps(data).encode()
            _default(sent, "Content-Type", "application/json")
        verb = (method or ("POST" if body is not None else "GET")).upper()
        limit = 30.0 if timeout is None else (None if timeout == 0 else timeout / 1000)
        try:
            response = await asyncio.wait_for(
                self._follow(url, verb, sent, body, max_redirects, limit), limit)
        except asyncio.TimeoutError:
            raise TimeoutError(f"request to {url} timed out after {timeout or 30_000:g}ms") from None
        if fail_on_status_code and not response.ok:
            raise Error(f"{response.status} {response.status_text}: {response.url}")
        return response

    async def _follow(self, url: str, method: str, headers: dict[str, str],
                      body: Optional[bytes], redirects: int, limit: Optional[float]) -> APIResponse:
        while True:
            cookies = await self._context.cookies(url)
            hop = dict(headers)
            if cookies and not any(k.lower() == "cookie" for k in hop):
                hop["Cookie"] = "; ".join(f"{c['name']}={c['value']}" for c in cookies)
            status, reason, lines, data = await asyncio.to_thread(
                _send, url, method, hop, body, limit)
            await self._keep_cookies(url, lines)
            location = next((v for n, v in lines if n.lower() == "location"), None)
            if status not in _REDIRECTS or location is None or redirects <= 0:
                return APIResponse(url, status, reason, lines, data)
            redirects -= 1
            url = urllib.parse.urljoin(url, location)
            if status == 303 or (status in (301, 302) and method == "POST"):
                method, body = ("GET" if method != "HEAD" else "HEAD"), None
                headers = {k: v for k, v in headers.items() if k.lower() != "content-type"}

    async def _keep_cookies(self, url: str, lines: list[tuple[str, str]]) -> None:
        cookies = []
        for name, value in lines:
            if name.lower() == "set-cookie":
                cookie = _parsed_cookie(value, url)
                if cookie is not None:
                    cookies.append(cookie)
        if cookies:
            await self._context.add_cookies(cookies)


def _default(headers: dict[str, str], name: str, value: str) -> None:
    if not any(k.lower() == name.lower() for k in headers):
        headers[name] = value


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    # Each hop is followed by the caller, so that its cookies are kept and sent.
    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None


_OPENER = urllib.request.build_opener(_NoRedirects)


def _send(url: str, method: str, headers: dict[str, str], body: Optional[bytes],
          limit: Optional[float]) -> tuple[int, str, list[tuple[str, str]], bytes]:
    request = urllib.request.Request(url, data=body, headers=headers, method=method)
    try:
        with _OPENER.open(request, timeout=limit) as answer:
            return answer.status, answer.reason, list(answer.headers.items()), answer.read()
    except urllib.error.HTTPError as answer:  # a status outside 2xx is an answer too
        return answer.code, str(answer.reason), list(answer.headers.items()), answer.read()
    except (urllib.error.URLError, OSError) as e:
        raise Error(f"request to {url} failed: {getattr(e, 'reason', e)}") from None


def _parsed_cookie(line: str, url: str) -> Optional[dict[str, Any]]:
    """A ``Set-Cookie`` line as ``add_cookies`` takes it, or ``None`` when it cannot be read."""
    try:
        jar: SimpleCookie = SimpleCookie()
        jar.load(line)
    except CookieError:
        return None
    for morsel in jar.values():
        cookie: dict[str, Any] = {"name": morsel.key, "value": morsel.value}
        parts = urllib.parse.urlsplit(url)
        if morsel["domain"]:
            cookie["domain"] = morsel["domain"]
            cookie["path"] = morsel["path"] or "/"
        elif morsel["path"]:
            cookie["domain"] = parts.hostname or ""
            cookie["path"] = morsel["path"]
        else:
            cookie["url"] = url
        if morsel["max-age"]:
            try:
                cookie["expires"] = time.time() + int(morsel["max-age"])
            except ValueError:
                pass
        elif morsel["expires"]:
            try:
                cookie["expires"] = parsedate_to_datetime(morsel["expires"]).timestamp()
            except (TypeError, ValueError):
                pass
        if morsel["httponly"]:
            cookie["http_only"] = True
        if morsel["secure"]:
            cookie["secure"] = True
        if morsel["samesite"] and morsel["samesite"].capitalize() in ("Strict", "Lax", "None"):
            cookie["same_site"] = morsel["samesite"].capitalize()
        return cookie
    return None
