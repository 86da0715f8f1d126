"""What type checkers see: the blocking API's stub against its runtime classes, and `expect`'s
overloads and assertions under mypy."""

from __future__ import annotations

import ast
import importlib.util
import inspect
import sys
import textwrap
from pathlib import Path

import pytest

from tamberlind import _expect, sync_api

ROOT = Path(__file__).resolve().parents[2]
STUB = Path(sync_api.__file__).with_suffix(".pyi")


def _generator():
    found = importlib.util.spec_from_file_location("gen_sync_stub", ROOT / "tools" / "gen_sync_stub.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # its dataclasses look their module up
    try:
        found.loader.exec_module(module)
    finally:
        del sys.modules[found.name]
    return module


def _stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text())
    return {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}


def test_stub_is_what_the_generator_writes_from_the_sources():
    # The stub that the installed package carries is the one checked in: compare with the
    # checkout's stub only when the package is this checkout.
    generator = _generator()
    text = generator.render()
    assert generator.STUB.read_text() == text, (
        "sync_api.pyi is out of date: run python tools/gen_sync_stub.py")
    if generator.STUB.resolve() != STUB.resolve():
        assert STUB.read_text() == text


def _stub_parameters(node: ast.FunctionDef, static: bool) -> list[tuple[str, str, object]]:
    """(name, kind, default) of each parameter; the default is a value, ``...`` for one the stub
    leaves unsaid, or ``inspect.Parameter.empty``."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    out = []
    for arg, default in zip(positional, defaults):
        kind = "POSITIONAL_ONLY" if arg in args.posonlyargs else "POSITIONAL_OR_KEYWORD"
        out.append((arg.arg, kind, default))
    if args.vararg is not None:
        out.append((args.vararg.arg, "VAR_POSITIONAL", inspect.Parameter.empty))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        value = inspect.Parameter.empty if default is None else ast.literal_eval(default)
        out.append((arg.arg, "KEYWORD_ONLY", value))
    if args.kwarg is not None:
        out.append((args.kwarg.arg, "VAR_KEYWORD", inspect.Parameter.empty))
    return out if static else out[1:]


def _runtime_parameters(function: object, static: bool) -> list[tuple[str, str, object]] | None:
    try:
        signature = inspect.signature(function)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    out = [(p.name, p.kind.name, p.default) for p in signature.parameters.values()]
    return out if static else out[1:]


def test_stub_declares_each_blocking_class_as_it_is_at_run_time():
    classes = _stub_classes()
    asynchronous = {made: cls for cls, made in sync_api._classes.items()}
    for name, node in classes.items():
        if name.startswith("_"):
            continue
        runtime = getattr(sync_api, name)
        assert isinstance(runtime, type), name
        declared = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        public = {n for n in declared if not n.startswith("_")}
        assert public == {n for n in dir(runtime) if not n.startswith("_")}, name
        # `with` works on the twin of what `async with` works on, and only there.
        assert ("__enter__" in declared) == hasattr(asynchronous[runtime], "__aenter__"), name
        for member in sorted(public):
            function = declared[member]
            decorators = {ast.unparse(d) for d in function.decorator_list}
            static_member = inspect.getattr_static(runtime, member)
            where = f"{name}.{member}"
            if "property" in decorators:
                assert isinstance(static_member, property), where
                continue
            static = "staticmethod" in decorators
            assert isinstance(static_member, staticmethod) == static, where
            actual = _runtime_parameters(getattr(runtime, member) if static else static_member,
                                         static)
            stub = _stub_parameters(function, static)
            assert actual is not None, f"{where} has no signature to show"
            assert [(n, k) for n, k, _ in stub] == [(n, k) for n, k, _ in actual], where
            for (parameter, _, said), (_, _, default) in zip(stub, actual):
                if said is ...:
                    assert default is not inspect.Parameter.empty, (where, parameter)
                else:
                    assert said == default, (where, parameter)


def test_stub_exports_what_sync_api_exports():
    tree = ast.parse(STUB.read_text())
    exported = next(ast.literal_eval(n.value) for n in tree.body if isinstance(n, ast.Assign)
                    and any(isinstance(t, ast.Name) and t.id == "__all__" for t in n.targets))
    assert sorted(exported) == sorted(sync_api.__all__)
    assert all(hasattr(sync_api, n) for n in exported)


@pytest.mark.parametrize("cls", [_expect.LocatorAssertions, _expect.PageAssertions])
def test_every_assertion_has_its_negation_with_the_same_parameters(cls):
    # Defined, not made up on lookup, so that type checkers and stubtest know them.
    positive = [n for n in vars(cls) if n.startswith("to_")]
    assert positive
    for name in positive:
        negation = vars(cls).get(f"not_{name}")
        assert negation is not None, f"{cls.__name__}.not_{name} is missing"
        assert inspect.signature(negation) == inspect.signature(vars(cls)[name]), name


# Each line that ends in `# E: <codes>` must be reported with those error codes, and nothing else.
_CHECKED = '''
from tamberlind import expect
from tamberlind import sync_api
from tamberlind.async_api import Page

async def asynchronous(page: Page) -> None:
    await expect(page.locator("h1")).to_have_txt("x")  # E: attr-defined
    await expect(page).to_have_text("x")  # E: attr-defined
    await expect(page.locator("h1")).not_to_have_text("x")
    await expect(page.locator("h1")).to_have_count("3")  # E: arg-type
    await expect(page).not_to_have_title("x")
    expect("h1")  # E: call-overload
    title: int = await page.title()  # E: assignment

def blocking(page: sync_api.Page) -> None:
    sync_api.expect(page.locator("h1")).to_have_txt("x")  # E: attr-defined
    sync_api.expect(page).to_be_visible()  # E: attr-defined
    sync_api.expect(page.locator("h1")).not_to_be_visible(timeout=100)
    sync_api.expect(page.locator("h1")).to_have_count("3")  # E: arg-type
    title: int = page.title()  # E: assignment
    page.goto("about:blank", wait_until="soon")  # E: arg-type
    page.lunch()  # E: attr-defined
    page.close().done()  # E: func-returns-value attr-defined
'''


def test_mypy_sees_precise_types_in_both_apis(tmp_path):
    api = pytest.importorskip("mypy.api")
    source = tmp_path / "checked.py"
    source.write_text(textwrap.dedent(_CHECKED))
    out, err, _ = api.run(["--strict", "--no-incremental", "--show-error-codes",
                           "--no-error-summary", str(source)])
    found = set()
    for line in out.splitlines():
        if f"{source.name}:" in line and ": error:" in line:
            number = int(line.split(":")[1])
            code = line.rsplit("[", 1)[-1].rstrip("]")
            found.add((number, code))
    wanted = {(i, code)
              for i, line in enumerate(textwrap.dedent(_CHECKED).splitlines(), 1)
              if "# E: " in line for code in line.split("# E: ")[1].split()}
    assert found == wanted, out + err
