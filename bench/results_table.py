"""What the benchmarks share: the line that says where a table was measured, and writing the table
to the terminal and to `bench/results/` (`NAME.md`, or `NAME-quick.md` in quick mode)."""

from __future__ import annotations

import datetime
import os
import pathlib
import platform


def measured_on() -> str:
    """'Measured DATE on MACHINE, N logical CPUs, Python X.Y.Z', to which each benchmark adds its own."""
    return (f"Measured {datetime.date.today().isoformat()} on {platform.machine()}, {os.cpu_count()} logical CPUs, "
            f"Python {platform.python_version()}")


def cpu_name() -> str:
    """The processor's model name as the machine reports it (Linux), or what Python knows of it."""
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "an unnamed CPU"


def write_table(output: pathlib.Path, name: str, quick: bool, summary: str, lines: list[str]) -> None:
    table = summary + "\n" + "\n".join(lines) + "\n"
    print(table)
    output.mkdir(parents=True, exist_ok=True)
    (output / f"{name}{'-quick' if quick else ''}.md").write_text(table)
