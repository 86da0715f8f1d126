"""Values between Python and the page beyond what JSON carries.

``carry`` turns an argument for the page into ``{"=": json}`` when JSON carries it as it is, or
into ``{"~": tagged}``; the page turns the result of an evaluation into the same two forms, and
``decode`` reads the tagged one. In the tagged form every object is a tag: ``{"u"}`` undefined
(``None``), ``{"n"}`` NaN, the infinities and -0, ``{"b"}`` a BigInt (``int``), ``{"d"}`` a Date
(an aware ``datetime`` in UTC), ``{"x"}`` a RegExp (``re.Pattern``), ``{"e"}`` an Error
(``tamberlind.Error``), ``{"l"}`` a URL (``urllib.parse.ParseResult``), ``{"y"}`` bytes (a
``Uint8Array`` in the page), ``{"a", "i"}`` an array and ``{"o", "i"}`` an object with the number
that ``{"r"}`` refers to it by, so cycles and values reached twice come back as they were.
"""

from __future__ import annotations

import base64
import datetime
import json
import math
import re
from typing import Any
from urllib.parse import urlparse

from ._errors import Error

__all__ = ["carry", "decode", "unserializable", "unwrap"]

# The largest integers a JavaScript number holds exactly.
_SAFE_INTEGER = 2**53 - 1

# The key types JSON writes as text (as `json.dumps` does), besides str.
_KEYS = (str, int, float, bool, type(None))


class NotCarried(Error, TypeError):
    """A value with no form in the page (a set, an arbitrary object): raised at the call. Both a
    :class:`tamberlind.Error` and a ``TypeError``, as ``json`` raises for what it cannot write."""


# Python's flags and the page's letters for them.
_FLAGS = ((re.IGNORECASE, "i"), (re.MULTILINE, "m"), (re.DOTALL, "s"))


def carry(value: Any) -> dict[str, Any]:
    """``value`` in the form the page reads: as it is when JSON carries it, else tagged."""
    if _plain(value, set()):
        return {"=": value}
    return {"~": _tagged(value, {})}


def _plain(value: Any, containers: set[int]) -> bool:
    kind = type(value)
    if value is None or kind is str or kind is bool:
        return True
    if kind is int:
        return -_SAFE_INTEGER <= value <= _SAFE_INTEGER
    if kind is float:
        return math.isfinite(value) and (value != 0 or math.copysign(1.0, value) > 0)
    if kind is list or kind is tuple or kind is dict:
        if id(value) in containers:
            return False  # reached twice: the tagged form keeps it one value
        containers.add(id(value))
        if kind is dict:
            # The page reads the plain form as an object literal, where "__proto__" would set
            # the prototype instead of making a key.
            return "__proto__" not in value and all(
                isinstance(k, _KEYS) and _plain(v, containers) for k, v in value.items())
        return all(_plain(item, containers) for item in value)
    return False


def _tagged(value: Any, seen: dict[int, int]) -> Any:
    if value is None or isinstance(value, (str, bool)):
        return value
    if isinstance(value, int):
        return value if -_SAFE_INTEGER <= value <= _SAFE_INTEGER else float(value)
    if isinstance(value, float):
        if math.isnan(value):
            return {"n": "NaN"}
        if math.isinf(value):
            return {"n": "Infinity" if value > 0 else "-Infinity"}
        return {"n": "-0"} if value == 0 and math.copysign(1.0, value) < 0 else value
    if isinstance(value, datetime.datetime):
        # A time without a zone is taken as UTC, as the page's Date has no other.
        when = value if value.tzinfo else value.replace(tzinfo=datetime.timezone.utc)
        text = when.astimezone(datetime.timezone.utc).isoformat(timespec="milliseconds")
        return {"d": text.replace("+00:00", "Z")}
    if isinstance(value, re.Pattern):
        if isinstance(value.pattern, bytes):
            raise NotCarried("a bytes pattern cannot be carried to the page: use a str pattern")
        return {"x": [value.pattern, "".join(f for flag, f in _FLAGS if value.flags & flag)]}
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"y": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, (list, tuple, dict)):
        if id(value) in seen:
            return {"r": seen[id(value)]}
        number = seen[id(value)] = len(seen)
        if isinstance(value, dict):
            entries = []
            for key, item in value.items():
                if not isinstance(key, _KEYS):
                    raise NotCarried(f"object keys carried to the page must be str, int, float, "
                                     f"bool or None, not {type(key).__name__}")
                entries.append([key if isinstance(key, str) else json.dumps(key), _tagged(item, seen)])
            return {"o": entries, "i": number}
        return {"a": [_tagged(item, seen) for item in value], "i": number}
    raise NotCarried(f"a {type(value).__name__} cannot be carried to the page (JSON values, dates, "
                f"patterns, bytes and lists and dicts of them can)")


def unwrap(carried: Any) -> Any:
    """The Python value of the page's carried form: ``{"=": json}``, ``{"~": tagged}``, or a
    JSON scalar as it is."""
    if isinstance(carried, dict) and len(carried) == 1:
        if "=" in carried:
            return carried["="]
        if "~" in carried:
            return decode(carried["~"])
    return carried


def unserializable(text: str) -> Any:
    """A value the protocol gives as text because JSON lacks it: NaN, the infinities, -0, or a
    BigInt such as ``12n``."""
    if text.endswith("n") and text[:-1].lstrip("-").isdigit():
        return int(text[:-1])
    return decode({"n": text})


def decode(tagged: Any) -> Any:
    """The Python value of the page's tagged form."""
    return _decoded(tagged, {})


def _decoded(wire: Any, refs: dict[int, Any]) -> Any:
    if not isinstance(wire, dict):
        return wire
    if "a" in wire:
        items: list[Any] = []
        refs[wire["i"]] = items
        items.extend(_decoded(item, refs) for item in wire["a"])
        return items
    if "o" in wire:
        fields: dict[str, Any] = {}
        refs[wire["i"]] = fields
        for key, item in wire["o"]:
            fields[key] = _decoded(item, refs)
        return fields
    if "r" in wire:
        return refs.get(wire["r"])
    if "n" in wire:
        return float(wire["n"].replace("Infinity", "inf"))
    if "u" in wire:
        return None
    if "b" in wire:
        return int(wire["b"])
    if "d" in wire:
        try:
            return datetime.datetime.fromisoformat(wire["d"].replace("Z", "+00:00"))
        except ValueError:
            return wire["d"]  # beyond the years datetime holds: the page's ISO text
    if "x" in wire:
        source, letters = wire["x"]
        flags = 0
        for flag, letter in _FLAGS:
            if letter in letters:
                flags |= flag
        try:
            return re.compile(source, flags)
        except re.error:
            return source  # a pattern Python's engine cannot read: its source text
    if "e" in wire:
        name, message, stack = wire["e"]
        return Error(message, name, stack)
    if "l" in wire:
        return urlparse(wire["l"])
    return None
