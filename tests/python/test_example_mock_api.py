"""The API-mocking example runs and shows the page rendering the mocked data."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "mock_api.py"


def test_mock_api_example_runs(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE)],
        cwd=tmp_path,
        env=os.environ.copy(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "items: done: write docs / ship it" in done.stdout
    assert "POST answered 201" in done.stdout
