"""Runs every ```python block of the README in a fresh interpreter and type-checks it with
mypy --strict, so that an example that breaks fails CI.

    python .ci/readme_snippets.py            # the blocks that need no torch
    python .ci/readme_snippets.py --torch    # the blocks that import torch

Blocks run in a scratch directory, against the installed packages; mypy's cache lives there too,
so that the libraries' types are read once for all the blocks.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
USES_TORCH = re.compile(r"^\s*(import torch|from torch)", re.M)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--torch", action="store_true", help="check the blocks that import torch instead")
    arguments = parser.parse_args()
    blocks = BLOCK.findall((ROOT / "README.md").read_text())
    chosen = [(n, code) for n, code in enumerate(blocks, 1) if bool(USES_TORCH.search(code)) == arguments.torch]
    environment = dict(os.environ)
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for number, code in chosen:
            path = pathlib.Path(scratch) / f"readme_block_{number}.py"
            path.write_text(code)
            for what, command in (
                ("runs", [sys.executable, str(path)]),
                ("mypy --strict", [sys.executable, "-m", "mypy", "--strict", str(path)]),
            ):
                outcome = subprocess.run(command, cwd=scratch, env=environment, capture_output=True, text=True)
                status = "ok" if outcome.returncode == 0 else "FAILED"
                print(f"README python block {number}, {what}: {status}")
                if outcome.returncode != 0:
                    failures += 1
                    print(outcome.stdout + outcome.stderr)
    if not chosen:
        print("no README python block of this kind")
        return 1
    print(f"README python blocks: {len(chosen)} checked, {failures} check(s) failing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
