"""The examples run as the README shows: the quickstart leaves its screenshot behind, the forms
example gets its form to the server."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
EXAMPLE = EXAMPLES / "quickstart.py"


def test_quickstart_runs(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE)],
        cwd=tmp_path,
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert "title:" in done.stdout
    shot = tmp_path / "out" / "quickstart.png"
    assert shot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_forms_example_gets_its_form_to_the_server(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "forms.py")],
        cwd=tmp_path,
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    received = json.loads(done.stdout[done.stdout.index("received:") + len("received:"):])
    assert received["region"] == ["eu"] and received["products"] == ["books", "games"]
    assert received["archived"] == ["on"] and "notify" not in received
    assert received["query"] == ["select region, sum(total)\r\nfrom sales group by region"]
    assert [(f["file"], f["bytes"]) for f in received["attachments"]] == [
        ("sales.csv", 25), ("notes.txt", 15)]
