"""Quickstart: serve a page on 127.0.0.1, lease a browser page for it, read it, screenshot it.

Run with `make demo`. Leasing pages arrives with the page pool; until then this checks that the
engine's native core is installed and says so.
"""

from __future__ import annotations

import sys

import tamberlind
import tamberlind._native as native


def main() -> int:
    print(f"tamberlind {tamberlind.__version__}: native core loaded from {native.__file__}")
    print("The page-pool quickstart (lease a page, navigate, screenshot) arrives with the pool.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
