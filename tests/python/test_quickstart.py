"""The examples run as the README shows: the quickstart leaves its screenshot behind, the forms
example gets its form to the server, the API example renders its mocked data."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name: str, cwd: Path) -> str:
    """Runs examples/`name` in `cwd`; its output, once it exited 0."""
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name)],
        cwd=cwd,
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_quickstart_runs(tmp_path):
    stdout = run_example("quickstart.py", tmp_path)
    assert "title:" in stdout
    shot = tmp_path / "out" / "quickstart.png"
    assert shot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_forms_example_gets_its_form_to_the_server(tmp_path):
    stdout = run_example("forms.py", tmp_path)
    received = json.loads(stdout[stdout.index("received:") + len("received:"):])
    assert received["region"] == ["eu"] and received["products"] == ["books", "games"]
    assert received["archived"] == ["on"] and "notify" not in received
    assert received["query"] == ["select region, sum(total)\r\nfrom sales group by region"]
    assert [(f["file"], f["bytes"]) for f in received["attachments"]] == [
        ("sales.csv", 25), ("notes.txt", 15)]


def test_mock_api_example_renders_the_mocked_data(tmp_path):
    stdout = run_example("mock_api.py", tmp_path)
    assert "items: done: write docs / ship it" in stdout
    assert "POST answered 201" in stdout
