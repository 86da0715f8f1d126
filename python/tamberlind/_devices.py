"""Device presets: ``await engine.new_context(**devices["Pixel 7"])``.

Each preset gives ``user_agent``, ``viewport``, ``screen``, ``device_scale_factor``,
``is_mobile`` and ``has_touch``. The screen is the device's panel in CSS pixels (its physical
resolution divided by its pixel ratio, from the makers' published specifications); the viewport
is the screen less the browser's own bars in portrait (the status bar and the address bar:
``_ANDROID_BARS`` on Android phones, ``_IOS_BARS`` on iPhones, ``_TABLET_BARS`` on tablets).
Every preset but the desktop ones also has a ``"<name> landscape"`` form with the sides swapped,
where the browsers show less of their bars (``_LANDSCAPE_BARS``).
"""

from __future__ import annotations

from typing import Any

_ANDROID_BARS = 76
_IOS_BARS = 180
_TABLET_BARS = 70
_LANDSCAPE_BARS = 50

_CHROME = "131.0.0.0"


def _android(model: str, version: int) -> str:
    return (f"Mozilla/5.0 (Linux; Android {version}; {model}) AppleWebKit/537.36 "
            f"(KHTML, like Gecko) Chrome/{_CHROME} Mobile Safari/537.36")


def _android_tablet(model: str, version: int) -> str:
    return (f"Mozilla/5.0 (Linux; Android {version}; {model}) AppleWebKit/537.36 "
            f"(KHTML, like Gecko) Chrome/{_CHROME} Safari/537.36")


def _ios(device: str, version: str) -> str:
    os_name = "OS" if device == "iPad" else "iPhone OS"
    short = version.replace("_", ".")
    return (f"Mozilla/5.0 ({device}; CPU {os_name} {version} like Mac OS X) "
            f"AppleWebKit/605.1.15 (KHTML, like Gecko) Version/{short} Mobile/15E148 "
            f"Safari/604.1")


# name: (physical width, physical height, pixel ratio, user agent, bars)
_PHONES_AND_TABLETS: dict[str, tuple[int, int, float, str, int]] = {
    "Pixel 5": (1080, 2340, 2.75, _android("Pixel 5", 13), _ANDROID_BARS),
    "Pixel 7": (1080, 2400, 2.625, _android("Pixel 7", 14), _ANDROID_BARS),
    "Pixel 8": (1080, 2400, 2.625, _android("Pixel 8", 14), _ANDROID_BARS),
    "Galaxy S8": (1440, 2960, 4.0, _android("SM-G950F", 9), _ANDROID_BARS),
    "Galaxy S9+": (1440, 2960, 4.5, _android("SM-G965F", 10), _ANDROID_BARS),
    "Galaxy S23": (1080, 2340, 3.0, _android("SM-S911B", 14), _ANDROID_BARS),
    "Galaxy Tab S4": (1600, 2560, 2.25, _android_tablet("SM-T830", 10), _TABLET_BARS),
    "iPhone SE": (750, 1334, 2.0, _ios("iPhone", "17_0"), _IOS_BARS),
    "iPhone 11": (828, 1792, 2.0, _ios("iPhone", "17_0"), _IOS_BARS),
    "iPhone 12": (1170, 2532, 3.0, _ios("iPhone", "17_0"), _IOS_BARS),
    "iPhone 13": (1170, 2532, 3.0, _ios("iPhone", "17_0"), _IOS_BARS),
    "iPhone 14": (1170, 2532, 3.0, _ios("iPhone", "17_0"), _IOS_BARS),
    "iPhone 14 Pro Max": (1290, 2796, 3.0, _ios("iPhone", "17_0"), _IOS_BARS),
    "iPhone 15": (1179, 2556, 3.0, _ios("iPhone", "17_0"), _IOS_BARS),
    "iPhone 15 Pro Max": (1290, 2796, 3.0, _ios("iPhone", "17_0"), _IOS_BARS),
    "iPad Mini": (1536, 2048, 2.0, _ios("iPad", "17_0"), _TABLET_BARS),
    "iPad (gen 9)": (1620, 2160, 2.0, _ios("iPad", "17_0"), _TABLET_BARS),
    "iPad Pro 11": (1668, 2388, 2.0, _ios("iPad", "17_0"), _TABLET_BARS),
}

_DESKTOP_UA = (f"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
               f"Chrome/{_CHROME} Safari/537.36")


def _preset(width: int, height: int, ratio: float, agent: str, bars: int,
            landscape: bool) -> dict[str, Any]:
    screen_w, screen_h = round(width / ratio), round(height / ratio)
    view_w, view_h = screen_w, screen_h - bars
    if landscape:
        screen_w, screen_h = screen_h, screen_w
        view_w, view_h = screen_w, screen_h - min(bars, _LANDSCAPE_BARS)
    return {
        "user_agent": agent,
        "viewport": {"width": view_w, "height": view_h},
        "screen": {"width": screen_w, "height": screen_h},
        "device_scale_factor": ratio,
        "is_mobile": True,
        "has_touch": True,
    }


def _table() -> dict[str, dict[str, Any]]:
    table: dict[str, dict[str, Any]] = {}
    for name, (w, h, ratio, agent, bars) in _PHONES_AND_TABLETS.items():
        table[name] = _preset(w, h, ratio, agent, bars, landscape=False)
        table[f"{name} landscape"] = _preset(w, h, ratio, agent, bars, landscape=True)
    for name, (w, h) in {"Desktop Chrome": (1280, 720), "Desktop Chrome HiDPI": (1280, 720)}.items():
        table[name] = {
            "user_agent": _DESKTOP_UA,
            "viewport": {"width": w, "height": h},
            "screen": {"width": 1920, "height": 1080},
            "device_scale_factor": 2.0 if "HiDPI" in name else 1.0,
            "is_mobile": False,
            "has_touch": False,
        }
    return table


class _Devices(dict):  # type: ignore[type-arg]
    """The presets by name; a copy of a preset comes out each time, so changing it changes
    nothing here."""

    def __getitem__(self, name: str) -> dict[str, Any]:
        try:
            preset: dict[str, Any] = super().__getitem__(name)
        except KeyError:
            raise KeyError(f"unknown device {name!r}; devices are: {', '.join(self)}") from None
        return {k: dict(v) if isinstance(v, dict) else v for k, v in preset.items()}


devices: dict[str, dict[str, Any]] = _Devices(_table())
