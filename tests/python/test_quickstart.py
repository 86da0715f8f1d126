"""The quickstart example runs as the README shows and leaves its screenshot behind."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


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
