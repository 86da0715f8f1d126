"""Web assertions that retry: ``await expect(locator).to_have_text("Done")``.

Each assertion asks the page for the value it checks (one call of the locator or page, which is
one round trip to the page) and compares it here, again and again until the comparison holds or
time runs out; then it raises :class:`AssertionError` naming the locator, the expectation, the
last value received and the time waited. ``not_to_…`` (or ``.not_.to_…``) waits for the opposite.
"""

from __future__ import annotations

import asyncio
import re
from collections.abc import Awaitable, Callable, Sequence
from typing import TYPE_CHECKING, Any, Union, overload

from ._awaited import tracked
from ._errors import Error

# pytest leaves the frames of this module out of a failing test's traceback.
__tracebackhide__ = True

if TYPE_CHECKING:
    from ._native import Locator, Page

__all__ = ["expect", "LocatorAssertions", "PageAssertions"]

Pattern = Union[str, "re.Pattern[str]"]
Expected = Union[Pattern, Sequence[Pattern]]

# How a locator's error begins when it matched several elements where one was wanted.
_STRICT = "strict mode violation"

# Pauses between polls: quick at first, for pages that are nearly there, then steady.
_PAUSES = (0.02, 0.05, 0.1, 0.25, 0.5)
_DEFAULT_TIMEOUT_MS = 5000.0


def _norm(text: str) -> str:
    """Whitespace as the selector engine compares it: runs of it are one space, none at the
    ends."""
    return " ".join(text.split())


class _Missing:
    """What a poll received when there was nothing to read (no element, say)."""

    def __init__(self, reason: str) -> None:
        self.reason = reason

    def __repr__(self) -> str:
        return f"<{self.reason}>"


def _matches(expected: Pattern, received: Any, *, contain: bool, ignore_case: bool,
             normalise: bool = True) -> bool:
    if not isinstance(received, str):
        return False
    if isinstance(expected, re.Pattern):
        flags = expected.flags | (re.IGNORECASE if ignore_case else 0)
        return re.compile(expected.pattern, flags).search(received) is not None
    want, got = (_norm(expected), _norm(received)) if normalise else (expected, received)
    if ignore_case:
        want, got = want.casefold(), got.casefold()
    return want in got if contain else want == got


def _all_match(expected: Expected, received: Any, *, contain: bool = False,
               **options: Any) -> bool:
    """One pattern against the one value received (a list of one, for locators), or a list of
    patterns against a list of values, in order: one value each, or with ``contain`` some of the
    values, in the same order, with others allowed in between."""
    if isinstance(expected, (str, re.Pattern)):
        if isinstance(received, list):
            if len(received) != 1:
                return False
            received = received[0]
        return _matches(expected, received, contain=contain, **options)
    if not isinstance(received, list):
        return False
    if contain:
        values = iter(received)
        return all(any(_matches(e, r, contain=True, **options) for r in values) for e in expected)
    if len(received) != len(expected):
        return False
    return all(_matches(e, r, contain=False, **options) for e, r in zip(expected, received))


def _shown(value: Any) -> str:
    if isinstance(value, re.Pattern):
        return f"re.compile({value.pattern!r})"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_shown(v) for v in value) + "]"
    return repr(value)


def _describe(assertions: Any, name: str) -> str:
    return f"expect(...).{'not_' if assertions._is_not else ''}{name}(...)"


# Each assertion reports itself when nobody awaits it.
_assertion = tracked(_describe)


class _Assertions:
    def __init__(self, subject: Any, shown: str, timeout: float | None, is_not: bool,
                 message: str | None) -> None:
        self._subject = subject
        self._shown = shown
        self._timeout = timeout
        self._is_not = is_not
        self._message = message

    async def _poll(
        self,
        name: str,
        expected: Any,
        probe: Callable[[float | None], Awaitable[Any]],
        passes: Callable[[Any], bool],
        timeout: float | None,
        shown_expected: str | None = None,
    ) -> None:
        """Polls ``probe`` (given the seconds left, None: no limit) until ``passes`` of what it
        received is what the assertion wants."""
        limit_ms = self._timeout if timeout is None else float(timeout)
        if limit_ms is None:
            limit_ms = _expect.timeout
        loop = asyncio.get_running_loop()
        start = loop.time()
        deadline = None if limit_ms == 0 else start + limit_ms / 1000
        received: Any = _Missing("nothing received yet")
        seen: list[list[Any]] = []  # runs of equal values received: [shown, times]
        polls = 0
        while True:
            left = None if deadline is None else max(deadline - loop.time(), 0.001)
            polls += 1
            try:
                received = await probe(left)
            except asyncio.TimeoutError:
                # The read ran into the assertion's own deadline: what it last saw stands.
                if deadline is None or loop.time() < deadline:
                    raise
                polls -= 1  # cut off: it received nothing
                break
            except Error as e:
                if str(e).startswith(_STRICT):
                    # An ambiguous locator stays ambiguous: the assertion fails at once.
                    received = _Missing(str(e))
                    seen.append([_shown(received), 1])
                    break
                # Nothing to read yet (no such element, not attached in time): keep waiting.
                received = _Missing(str(e).split("\n", 1)[0])
            shown = _shown(_single(received))
            if seen and seen[-1][0] == shown:
                seen[-1][1] += 1
            else:
                seen.append([shown, 1])
            if bool(passes(received)) != self._is_not:
                return
            now = loop.time()
            if deadline is not None and now >= deadline:
                break
            pause = _PAUSES[min(polls - 1, len(_PAUSES) - 1)]
            if deadline is not None:
                pause = min(pause, deadline - now)
            await asyncio.sleep(pause)
        waited_ms = (loop.time() - start) * 1000
        argument = shown_expected if shown_expected is not None else (
            "" if expected is None else _shown(expected))
        raise AssertionError(self._failure(name, argument, received, seen, polls, waited_ms,
                                           limit_ms))

    def _failure(self, name: str, argument: str, received: Any, seen: list[list[Any]],
                 polls: int, waited_ms: float, limit_ms: float) -> str:
        """The report of a failed assertion: what was expected of what, what was received,
        and a short log of the polls."""
        phrase = name[3:].replace("_", " ")
        negation = "not " if self._is_not else ""
        subject = type(self).__name__.replace("Assertions", "")
        lines = []
        if self._message:
            lines.append(self._message)
        lines.append(f"{subject} expected {negation}to {phrase}{' ' + argument if argument else ''}")
        lines.append(f"Actual value: {_shown(_single(received))}")
        call = f"{'not_' if self._is_not else ''}{name}({argument})"
        limit = "no time limit" if limit_ms == 0 else f"timeout {limit_ms:.0f}ms"
        lines.append("Call log:")
        lines.append(f"  - expect({self._shown}).{call} with {limit}")
        shown_runs = seen[-4:]
        if len(seen) > len(shown_runs):
            lines.append(f"  - ... {sum(n for _, n in seen[:-4])} earlier polls")
        for value, times in shown_runs:
            lines.append(f"  - {'poll' if times == 1 else f'{times} polls'}: {value}")
        lines.append(f"  - gave up after {waited_ms:.0f} ms, {polls} polls")
        return "\n".join(lines)


def _single(received: Any) -> Any:
    """A locator's list of one value, shown as that value."""
    if isinstance(received, list) and len(received) == 1:
        return received[0]
    return received


async def _within(call: Awaitable[Any], left: float | None) -> Any:
    if left is None:
        return await call
    return await asyncio.wait_for(call, left)


def _ms(left: float | None) -> float | None:
    # A read that waits for its element gets the time the assertion has left (0 would mean
    # no limit, so never less than a millisecond).
    return None if left is None else max(left * 1000, 1.0)


class LocatorAssertions(_Assertions):
    """``expect(locator)``: assertions about the elements a locator matches."""

    def __init__(self, locator: Any, timeout: float | None = None, is_not: bool = False,
                 message: str | None = None) -> None:
        super().__init__(locator, repr(locator), timeout, is_not, message)

    @property
    def not_(self) -> LocatorAssertions:
        """The same assertions, each waiting for the opposite."""
        return LocatorAssertions(self._subject, self._timeout, not self._is_not, self._message)

    # ---- states

    async def _state(self, name: str, read: str, want: bool, timeout: float | None) -> None:
        locator = self._subject
        await self._poll(name, None, lambda left: _within(getattr(locator, read)(), left),
                         lambda got: got is want, timeout)

    @_assertion
    async def to_be_visible(self, *, visible: bool = True, timeout: float | None = None) -> None:
        """The element is visible (or hidden with ``visible=False``)."""
        await self._state("to_be_visible", "is_visible", visible, timeout)

    @_assertion
    async def to_be_hidden(self, *, timeout: float | None = None) -> None:
        """The element is hidden, or there is none."""
        await self._state("to_be_hidden", "is_hidden", True, timeout)

    @_assertion
    async def to_be_enabled(self, *, enabled: bool = True, timeout: float | None = None) -> None:
        """The element is enabled (or disabled with ``enabled=False``)."""
        await self._state("to_be_enabled", "is_enabled", enabled, timeout)

    @_assertion
    async def to_be_disabled(self, *, timeout: float | None = None) -> None:
        """The element is disabled."""
        await self._state("to_be_disabled", "is_disabled", True, timeout)

    @_assertion
    async def to_be_checked(self, *, checked: bool = True, timeout: float | None = None) -> None:
        """The checkbox or radio button is checked (or unchecked with ``checked=False``)."""
        await self._state("to_be_checked", "is_checked", checked, timeout)

    @_assertion
    async def to_be_editable(self, *, editable: bool = True,
                             timeout: float | None = None) -> None:
        """The field is editable: enabled and not read-only."""
        await self._state("to_be_editable", "is_editable", editable, timeout)

    @_assertion
    async def to_be_focused(self, *, timeout: float | None = None) -> None:
        """The element has the focus (inside shadow roots and same-origin frames too)."""
        check = ("el => { let a = el.ownerDocument.activeElement;"
                 " while (a && a.shadowRoot && a.shadowRoot.activeElement)"
                 " a = a.shadowRoot.activeElement; return a === el; }")
        locator = self._subject
        await self._poll("to_be_focused", None,
                         lambda left: _within(locator.evaluate(check), left),
                         lambda got: got is True, timeout)

    @_assertion
    async def to_be_attached(self, *, attached: bool = True,
                             timeout: float | None = None) -> None:
        """An element matches (or none does, with ``attached=False``)."""
        locator = self._subject
        await self._poll("to_be_attached", None, lambda left: _within(locator.count(), left),
                         lambda got: isinstance(got, int) and (got > 0) is attached, timeout)

    # ---- values

    @_assertion
    async def to_have_text(self, expected: Expected, *, use_inner_text: bool = False,
                           ignore_case: bool = False, timeout: float | None = None) -> None:
        """The text equals ``expected`` (a string, compared with whitespace normalised; a
        regular expression, searched for; or a list of these, one per matching element)."""
        await self._text("to_have_text", expected, use_inner_text, ignore_case, False, timeout)

    @_assertion
    async def to_contain_text(self, expected: Expected, *, use_inner_text: bool = False,
                              ignore_case: bool = False, timeout: float | None = None) -> None:
        """The text contains ``expected`` (as :meth:`to_have_text`, but a substring)."""
        await self._text("to_contain_text", expected, use_inner_text, ignore_case, True, timeout)

    async def _text(self, name: str, expected: Expected, inner: bool, ignore_case: bool,
                    contain: bool, timeout: float | None) -> None:
        locator = self._subject
        read_all = locator.all_inner_texts if inner else locator.all_text_contents
        single = isinstance(expected, (str, re.Pattern))

        async def read(left: float | None) -> Any:
            texts = await _within(read_all(), left)
            if single and len(texts) > 1:
                # One text wants one element: the strict read says which ones matched.
                await _within(locator.text_content(), left)
            return texts

        await self._poll(
            name, expected, read,
            lambda got: _all_match(expected, got, contain=contain, ignore_case=ignore_case),
            timeout)

    @_assertion
    async def to_have_value(self, value: Pattern, *, timeout: float | None = None) -> None:
        """The field's value equals ``value`` (or matches the regular expression)."""
        locator = self._subject
        await self._poll(
            "to_have_value", value, lambda left: locator.input_value(timeout=_ms(left)),
            lambda got: _matches(value, got, contain=False, ignore_case=False, normalise=False),
            timeout)

    @_assertion
    async def to_have_values(self, values: Sequence[Pattern], *,
                             timeout: float | None = None) -> None:
        """The multiple ``<select>`` has exactly these options selected, in order."""
        locator = self._subject
        read = "el => [...el.selectedOptions].map(o => o.value)"
        await self._poll(
            "to_have_values", list(values), lambda left: _within(locator.evaluate(read), left),
            lambda got: _all_match(list(values), got, contain=False, ignore_case=False,
                                   normalise=False),
            timeout)

    @_assertion
    async def to_have_attribute(self, name: str, value: Pattern, *,
                                timeout: float | None = None) -> None:
        """The element's ``name`` attribute equals ``value`` (or matches the expression)."""
        locator = self._subject
        await self._poll(
            "to_have_attribute", value,
            lambda left: locator.get_attribute(name, timeout=_ms(left)),
            lambda got: _matches(value, got, contain=False, ignore_case=False, normalise=False),
            timeout, shown_expected=f"{name!r}, {_shown(value)}")

    @_assertion
    async def to_have_class(self, expected: Expected, *, timeout: float | None = None) -> None:
        """The ``class`` attribute equals ``expected`` (or matches the expression; a list: one
        per matching element)."""
        locator = self._subject

        async def read(left: float | None) -> Any:
            if isinstance(expected, (str, re.Pattern)):
                return await locator.get_attribute("class", timeout=_ms(left))
            return [await item.get_attribute("class", timeout=_ms(left))
                    for item in await locator.all()]

        await self._poll(
            "to_have_class", expected, read,
            lambda got: _all_match(expected, got, contain=False, ignore_case=False), timeout)

    @_assertion
    async def to_have_count(self, count: int, *, timeout: float | None = None) -> None:
        """Exactly ``count`` elements match."""
        locator = self._subject
        await self._poll("to_have_count", count, lambda left: _within(locator.count(), left),
                         lambda got: got == count, timeout)

    @_assertion
    async def to_have_css(self, name: str, value: Pattern, *,
                          timeout: float | None = None) -> None:
        """The computed style property ``name`` equals ``value`` (or matches the expression)."""
        locator = self._subject
        read = f"el => getComputedStyle(el).getPropertyValue({name!r})"
        await self._poll(
            "to_have_css", value, lambda left: _within(locator.evaluate(read), left),
            lambda got: _matches(value, got, contain=False, ignore_case=False, normalise=False),
            timeout, shown_expected=f"{name!r}, {_shown(value)}")

    @_assertion
    async def to_have_id(self, id: Pattern, *, timeout: float | None = None) -> None:  # noqa: A002
        """The element's id equals ``id`` (or matches the expression)."""
        locator = self._subject
        await self._poll(
            "to_have_id", id, lambda left: locator.get_attribute("id", timeout=_ms(left)),
            lambda got: _matches(id, got, contain=False, ignore_case=False, normalise=False),
            timeout)


    @_assertion
    async def to_be_in_viewport(self, *, ratio: float | None = None,
                                timeout: float | None = None) -> None:
        """Some of the element is in the viewport: more than none, and at least ``ratio`` of it
        when given (0 to 1), as an intersection observer reports it."""
        locator = self._subject
        read = ("el => new Promise(resolve => { const o = new IntersectionObserver(es => {"
                " resolve(es[0].intersectionRatio); o.disconnect(); }); o.observe(el); })")
        least = 0.0 if ratio is None else float(ratio)
        await self._poll(
            "to_be_in_viewport", ratio, lambda left: _within(locator.evaluate(read), left),
            lambda got: isinstance(got, (int, float)) and got > 0 and got >= least, timeout)

    @_assertion
    async def to_be_empty(self, *, timeout: float | None = None) -> None:
        """The field has no value, or any other element has no text."""
        locator = self._subject
        read = ("el => (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)"
                " ? el.value : el.textContent")
        await self._poll("to_be_empty", None, lambda left: _within(locator.evaluate(read), left),
                         lambda got: isinstance(got, str) and not got.strip(), timeout)

    async def _aria(self, name: str, key: str, expected: Pattern, ignore_case: bool,
                    timeout: float | None) -> None:
        locator = self._subject

        async def read(left: float | None) -> Any:
            return (await locator._aria(timeout=_ms(left)))[key]

        await self._poll(
            name, expected, read,
            lambda got: _matches(expected, got, contain=False, ignore_case=ignore_case), timeout)

    @_assertion
    async def to_have_accessible_name(self, name: Pattern, *, ignore_case: bool | None = None,
                                      timeout: float | None = None) -> None:
        """The element's accessible name (as the page's accessibility tree gives it) equals
        ``name``, whitespace normalised, or matches the regular expression."""
        await self._aria("to_have_accessible_name", "name", name, bool(ignore_case), timeout)

    @_assertion
    async def to_have_accessible_description(self, description: Pattern, *,
                                             ignore_case: bool | None = None,
                                             timeout: float | None = None) -> None:
        """The element's accessible description (``aria-describedby``, ``aria-description`` or
        a title that is not its name) equals ``description`` or matches it."""
        await self._aria("to_have_accessible_description", "description", description,
                         bool(ignore_case), timeout)

    @_assertion
    async def to_have_role(self, role: str, *, timeout: float | None = None) -> None:
        """The element's ARIA role, explicit or implicit, is ``role``."""
        await self._aria("to_have_role", "role", role, False, timeout)

    @_assertion
    async def to_have_js_property(self, name: str, value: Any, *,
                                  timeout: float | None = None) -> None:
        """The element's JavaScript property ``name`` equals ``value`` (compared as JSON
        values)."""
        locator = self._subject
        await self._poll(
            "to_have_js_property", value,
            lambda left: _within(locator.evaluate("(el, name) => el[name]", name), left),
            lambda got: got == value and isinstance(got, bool) == isinstance(value, bool), timeout,
            shown_expected=f"{name!r}, {_shown(value)}")

    @_assertion
    async def to_contain_class(self, expected: str | Sequence[str], *,
                               timeout: float | None = None) -> None:
        """The element has every class of ``expected`` (one or more names, space-separated),
        among others; a list: one such text per matching element, in order."""
        locator = self._subject

        def has(want: str, got: Any) -> bool:
            return isinstance(got, str) and set(want.split()) <= set(got.split())

        async def read(left: float | None) -> Any:
            if isinstance(expected, str):
                return await locator.get_attribute("class", timeout=_ms(left))
            return await _within(locator.evaluate_all(
                "els => els.map(el => el.getAttribute('class'))"), left)

        def passes(got: Any) -> bool:
            if isinstance(expected, str):
                return has(expected, got)
            return (isinstance(got, list) and len(got) == len(expected)
                    and all(has(w, g) for w, g in zip(expected, got)))

        await self._poll("to_contain_class", expected, read, passes, timeout)

    # ---- the negations, spelled out so that type checkers know them: ``not_.to_…``

    @_assertion
    async def not_to_be_in_viewport(self, *, ratio: float | None = None,
                                    timeout: float | None = None) -> None:
        """None of the element (or less than ``ratio`` of it) is in the viewport."""
        await self.not_.to_be_in_viewport(ratio=ratio, timeout=timeout)

    @_assertion
    async def not_to_be_empty(self, *, timeout: float | None = None) -> None:
        """The field has a value, or the element has text."""
        await self.not_.to_be_empty(timeout=timeout)

    @_assertion
    async def not_to_have_accessible_name(self, name: Pattern, *,
                                          ignore_case: bool | None = None,
                                          timeout: float | None = None) -> None:
        """The element's accessible name does not equal (or match) ``name``."""
        await self.not_.to_have_accessible_name(name, ignore_case=ignore_case, timeout=timeout)

    @_assertion
    async def not_to_have_accessible_description(self, description: Pattern, *,
                                                 ignore_case: bool | None = None,
                                                 timeout: float | None = None) -> None:
        """The element's accessible description does not equal (or match) ``description``."""
        await self.not_.to_have_accessible_description(description, ignore_case=ignore_case,
                                                       timeout=timeout)

    @_assertion
    async def not_to_have_role(self, role: str, *, timeout: float | None = None) -> None:
        """The element's role is not ``role``."""
        await self.not_.to_have_role(role, timeout=timeout)

    @_assertion
    async def not_to_have_js_property(self, name: str, value: Any, *,
                                      timeout: float | None = None) -> None:
        """The element's property ``name`` does not equal ``value``."""
        await self.not_.to_have_js_property(name, value, timeout=timeout)

    @_assertion
    async def not_to_contain_class(self, expected: str | Sequence[str], *,
                                   timeout: float | None = None) -> None:
        """The element lacks one of the classes of ``expected``."""
        await self.not_.to_contain_class(expected, timeout=timeout)

    @_assertion
    async def not_to_be_visible(self, *, visible: bool = True,
                                timeout: float | None = None) -> None:
        """The element is not visible (with ``visible=False``: not hidden)."""
        await self.not_.to_be_visible(visible=visible, timeout=timeout)

    @_assertion
    async def not_to_be_hidden(self, *, timeout: float | None = None) -> None:
        """An element matches and is visible."""
        await self.not_.to_be_hidden(timeout=timeout)

    @_assertion
    async def not_to_be_enabled(self, *, enabled: bool = True,
                                timeout: float | None = None) -> None:
        """The element is not enabled (with ``enabled=False``: not disabled)."""
        await self.not_.to_be_enabled(enabled=enabled, timeout=timeout)

    @_assertion
    async def not_to_be_disabled(self, *, timeout: float | None = None) -> None:
        """The element is not disabled."""
        await self.not_.to_be_disabled(timeout=timeout)

    @_assertion
    async def not_to_be_checked(self, *, checked: bool = True,
                                timeout: float | None = None) -> None:
        """The checkbox or radio button is not checked (with ``checked=False``: is)."""
        await self.not_.to_be_checked(checked=checked, timeout=timeout)

    @_assertion
    async def not_to_be_editable(self, *, editable: bool = True,
                                 timeout: float | None = None) -> None:
        """The field is not editable (with ``editable=False``: is)."""
        await self.not_.to_be_editable(editable=editable, timeout=timeout)

    @_assertion
    async def not_to_be_focused(self, *, timeout: float | None = None) -> None:
        """The element does not have the focus."""
        await self.not_.to_be_focused(timeout=timeout)

    @_assertion
    async def not_to_be_attached(self, *, attached: bool = True,
                                 timeout: float | None = None) -> None:
        """No element matches (with ``attached=False``: one does)."""
        await self.not_.to_be_attached(attached=attached, timeout=timeout)

    @_assertion
    async def not_to_have_text(self, expected: Expected, *, use_inner_text: bool = False,
                               ignore_case: bool = False, timeout: float | None = None) -> None:
        """The text does not equal ``expected`` (see :meth:`to_have_text`)."""
        await self.not_.to_have_text(expected, use_inner_text=use_inner_text,
                                     ignore_case=ignore_case, timeout=timeout)

    @_assertion
    async def not_to_contain_text(self, expected: Expected, *, use_inner_text: bool = False,
                                  ignore_case: bool = False,
                                  timeout: float | None = None) -> None:
        """The text does not contain ``expected`` (see :meth:`to_contain_text`)."""
        await self.not_.to_contain_text(expected, use_inner_text=use_inner_text,
                                        ignore_case=ignore_case, timeout=timeout)

    @_assertion
    async def not_to_have_value(self, value: Pattern, *, timeout: float | None = None) -> None:
        """The field's value does not equal (or match) ``value``."""
        await self.not_.to_have_value(value, timeout=timeout)

    @_assertion
    async def not_to_have_values(self, values: Sequence[Pattern], *,
                                 timeout: float | None = None) -> None:
        """The multiple ``<select>`` does not have exactly these options selected."""
        await self.not_.to_have_values(values, timeout=timeout)

    @_assertion
    async def not_to_have_attribute(self, name: str, value: Pattern, *,
                                    timeout: float | None = None) -> None:
        """The element's ``name`` attribute does not equal (or match) ``value``."""
        await self.not_.to_have_attribute(name, value, timeout=timeout)

    @_assertion
    async def not_to_have_class(self, expected: Expected, *,
                                timeout: float | None = None) -> None:
        """The ``class`` attribute does not equal (or match) ``expected``."""
        await self.not_.to_have_class(expected, timeout=timeout)

    @_assertion
    async def not_to_have_count(self, count: int, *, timeout: float | None = None) -> None:
        """Other than ``count`` elements match."""
        await self.not_.to_have_count(count, timeout=timeout)

    @_assertion
    async def not_to_have_css(self, name: str, value: Pattern, *,
                              timeout: float | None = None) -> None:
        """The computed style property ``name`` does not equal (or match) ``value``."""
        await self.not_.to_have_css(name, value, timeout=timeout)

    @_assertion
    async def not_to_have_id(self, id: Pattern, *,  # noqa: A002
                             timeout: float | None = None) -> None:
        """The element's id does not equal (or match) ``id``."""
        await self.not_.to_have_id(id, timeout=timeout)


class PageAssertions(_Assertions):
    """``expect(page)``: assertions about the page's title and address."""

    def __init__(self, page: Any, timeout: float | None = None, is_not: bool = False,
                 message: str | None = None) -> None:
        super().__init__(page, "page", timeout, is_not, message)

    @property
    def not_(self) -> PageAssertions:
        """The same assertions, each waiting for the opposite."""
        return PageAssertions(self._subject, self._timeout, not self._is_not, self._message)

    @_assertion
    async def to_have_title(self, title: Pattern, *, timeout: float | None = None) -> None:
        """The document's title equals ``title`` (whitespace normalised) or matches it."""
        page = self._subject
        await self._poll("to_have_title", title, lambda left: _within(page.title(), left),
                         lambda got: _matches(title, got, contain=False, ignore_case=False),
                         timeout)

    @_assertion
    async def to_have_url(self, url: Pattern, *, timeout: float | None = None) -> None:
        """The page's address equals ``url`` (or matches the regular expression)."""
        page = self._subject

        async def read(left: float | None) -> Any:
            current = getattr(type(page), "url", None)
            if isinstance(current, property):
                return page.url
            return await _within(page.evaluate("location.href"), left)

        await self._poll(
            "to_have_url", url, read,
            lambda got: _matches(url, got, contain=False, ignore_case=False, normalise=False),
            timeout)


    # ---- the negations, spelled out so that type checkers know them: ``not_.to_…``

    @_assertion
    async def not_to_have_title(self, title: Pattern, *, timeout: float | None = None) -> None:
        """The document's title does not equal (or match) ``title``."""
        await self.not_.to_have_title(title, timeout=timeout)

    @_assertion
    async def not_to_have_url(self, url: Pattern, *, timeout: float | None = None) -> None:
        """The page's address does not equal (or match) ``url``."""
        await self.not_.to_have_url(url, timeout=timeout)


class _Expect:
    """``expect(locator)`` or ``expect(page)``; ``expect.set_options(timeout=...)`` sets the
    default time limit (milliseconds; 5000 to begin with, 0: no limit)."""

    def __init__(self) -> None:
        self.timeout = _DEFAULT_TIMEOUT_MS

    @overload
    def __call__(self, actual: Locator, message: str | None = None) -> LocatorAssertions: ...

    @overload
    def __call__(self, actual: Page, message: str | None = None) -> PageAssertions: ...

    def __call__(self, actual: Locator | Page,
                 message: str | None = None) -> LocatorAssertions | PageAssertions:
        from . import _native

        if isinstance(actual, _native.Locator):
            return LocatorAssertions(actual, message=message)
        if isinstance(actual, _native.Page):
            return PageAssertions(actual, message=message)
        if type(actual).__module__ == "tamberlind.sync_api":
            raise TypeError(
                f"this expect() is the asyncio API's and {actual!r} is a blocking object: "
                "use tamberlind.sync_api.expect for the blocking API")
        raise TypeError(f"expect() takes a Locator or a Page, not {type(actual).__name__}")

    def set_options(self, *, timeout: float | None = None) -> None:
        """Sets the default time limit of every assertion, in milliseconds."""
        if timeout is not None:
            if timeout < 0:
                raise ValueError(f"timeout must be at least 0, not {timeout}")
            self.timeout = float(timeout)


_expect = _Expect()
expect = _expect
