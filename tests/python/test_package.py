"""The installed package: the abi3 extension and the exception classes."""

from __future__ import annotations

import builtins
import logging

import pytest

import tamberlind
import tamberlind._errors as errors
import tamberlind._native as native


def test_extension_is_a_stable_abi_build():
    assert native.__file__.endswith(".abi3.so")
    assert native.__name__ == "tamberlind._native"
    assert "DevTools" in native.__doc__


def test_error_keeps_message_name_and_stack():
    plain = errors.Error("page closed")
    assert str(plain) == "page closed"
    assert (plain.message, plain.name, plain.stack) == ("page closed", None, None)

    page_error = errors.Error("boom", "TypeError", "TypeError: boom\n    at <anonymous>:1:7")
    assert str(page_error) == "boom"
    assert page_error.name == "TypeError"
    assert page_error.stack.startswith("TypeError: boom")
    assert page_error.args == ("boom",)


@pytest.mark.parametrize("catch", [errors.TimeoutError, errors.Error, builtins.TimeoutError])
def test_timeout_is_caught_by_what_users_reach_for(catch):
    with pytest.raises(catch) as info:
        raise errors.TimeoutError("timed out waiting for Page.navigate after 30000ms")
    assert str(info.value) == "timed out waiting for Page.navigate after 30000ms"


def test_plain_error_is_not_a_timeout():
    assert not isinstance(errors.Error("x"), builtins.TimeoutError)


def test_package_exports_and_stays_quiet():
    assert tamberlind.Error is errors.Error
    assert tamberlind.TimeoutError is errors.TimeoutError
    handlers = logging.getLogger("tamberlind").handlers
    assert any(isinstance(h, logging.NullHandler) for h in handlers)


def _stub_classes():
    """The classes of _native.pyi: name -> {method: [(parameter, kind), ...]}."""
    import ast
    from pathlib import Path

    tree = ast.parse(Path(native.__file__).with_name("_native.pyi").read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            methods = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                    isinstance(d, ast.Name) and d.id in ("property", "staticmethod")
                    for d in item.decorator_list
                ):
                    a = item.args
                    params = [(p.arg, "positional") for p in a.posonlyargs + a.args]
                    params += [(p.arg, "keyword") for p in a.kwonlyargs]
                    methods[item.name] = params
            classes[node.name] = methods
    return classes


@pytest.mark.parametrize("cls", ["Page", "Locator", "FrameLocator", "Keyboard", "Mouse"])
def test_stubs_name_the_parameters_each_method_takes(cls):
    import inspect

    stubbed = _stub_classes()[cls]
    runtime = getattr(native, cls)
    methods = [n for n, v in vars(runtime).items() if callable(v) and not n.startswith("__")]
    assert sorted(stubbed) == sorted(methods + (["__new__", "__init__"] if cls == "Page" else []))
    for name in methods:
        kinds = {inspect.Parameter.KEYWORD_ONLY: "keyword"}
        actual = [(p.name, kinds.get(p.kind, "positional"))
                  for p in inspect.signature(getattr(runtime, name)).parameters.values()]
        assert stubbed[name] == actual, name
