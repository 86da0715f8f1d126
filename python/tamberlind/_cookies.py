"""Cookies between the browser's form and the one users pass and get back."""

from __future__ import annotations

from typing import Any

_SAME_SITE = {"Strict": "Strict", "Lax": "Lax", "None": "None"}


def _cookie_out(c: dict[str, Any]) -> dict[str, Any]:
    return {
        "name": c.get("name", ""),
        "value": c.get("value", ""),
        "domain": c.get("domain", ""),
        "path": c.get("path", "/"),
        "expires": -1 if c.get("session") else c.get("expires", -1),
        "http_only": bool(c.get("httpOnly")),
        "secure": bool(c.get("secure")),
        "same_site": c.get("sameSite", "Lax"),
    }


def _cookie_in(c: dict[str, Any]) -> dict[str, Any]:
    if "name" not in c or "value" not in c:
        raise ValueError("a cookie needs a name and a value")
    if "url" not in c and not ("domain" in c and "path" in c):
        raise ValueError(f"cookie {c['name']!r} needs a url, or a domain and a path")
    out: dict[str, Any] = {"name": str(c["name"]), "value": str(c["value"])}
    for ours, theirs in (("url", "url"), ("domain", "domain"), ("path", "path"),
                         ("expires", "expires"), ("http_only", "httpOnly"),
                         ("secure", "secure")):
        if c.get(ours) is not None:
            out[theirs] = c[ours]
    if c.get("same_site") is not None:
        if c["same_site"] not in _SAME_SITE:
            raise ValueError("same_site must be Strict, Lax or None")
        out["sameSite"] = c["same_site"]
    return out


def _cookie_matches(cookie: dict[str, Any], url: str) -> bool:
    """Whether the browser would send ``cookie`` with a request to ``url``."""
    from urllib.parse import urlsplit

    parts = urlsplit(url)
    host = parts.hostname or ""
    domain = cookie["domain"]
    if domain.startswith("."):
        if not (host == domain[1:] or host.endswith(domain)):
            return False
    elif host != domain:
        return False
    path = parts.path or "/"
    cpath = cookie["path"] or "/"
    if not (path == cpath or path.startswith(cpath.rstrip("/") + "/")):
        return False
    return not cookie["secure"] or parts.scheme in ("https", "wss") or host in ("localhost", "127.0.0.1")
