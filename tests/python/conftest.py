"""Suite-wide fixtures: the browser under test and the leak check every run ends with."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import pytest

# The tests drive the headless shell without its sandbox (everything here runs as root).
os.environ.setdefault("TAMBERLIND_CHROMIUM", "/usr/lib/chromium/chromium-headless-shell")
os.environ.setdefault("TAMBERLIND_NO_SANDBOX", "1")


def _profile_dirs() -> set[str]:
    """Profile directories of this process in the temporary directory."""
    prefix = f"tamberlind-{os.getpid()}-"
    return {p.name for p in Path(tempfile.gettempdir()).glob(prefix + "*")}


def _browser_children() -> list[str]:
    """Chromium processes whose parent is this test process."""
    found = []
    me = str(os.getpid())
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        # comm may contain spaces and parentheses; the fields after the last ')' are fixed.
        comm = text[text.index("(") + 1 : text.rindex(")")]
        ppid = text[text.rindex(")") + 2 :].split()[1]
        if ppid == me and "chrom" in comm:
            found.append(f"{stat.parent.name} ({comm})")
    return found


@pytest.fixture(scope="session", autouse=True)
def no_leaked_browsers():
    """Fails the run if any browser process or profile directory of ours outlives the suite."""
    before = _profile_dirs()
    yield
    leaked_dirs = _profile_dirs() - before
    leaked_procs = _browser_children()
    assert not leaked_procs, f"browser processes left running: {leaked_procs}"
    assert not leaked_dirs, f"profile directories left behind: {sorted(leaked_dirs)}"
