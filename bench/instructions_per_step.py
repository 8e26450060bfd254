"""Instructions executed per step and lane, for every path of every kernel.

Speed on ARM cannot be measured on x86 machines, and emulation says nothing
about time; what it can say exactly is how many instructions a path executes.
This counts them for one scan, as the difference between runs of
bench/native/path_instructions with one and with three repetitions (so that
set-up cancels), divided by the problem's steps times chains: x86-64 kernels
under valgrind (callgrind's instruction count), aarch64 kernels under qemu,
from its log of translated blocks and their executions.

    cmake -S . -B build/bench -DQUORVEL_PYTHON=OFF -DQUORVEL_KERNEL_BENCH=ON && cmake --build build/bench
    cmake -S . -B build/bench-aarch64 -DQUORVEL_PYTHON=OFF -DQUORVEL_KERNEL_BENCH=ON \\
        -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \\
        -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ -DCMAKE_EXE_LINKER_FLAGS=-static \\
        && cmake --build build/bench-aarch64
    python bench/instructions_per_step.py build/bench build/bench-aarch64

Either build may be left out. Needs valgrind for x86-64 and qemu-aarch64-static for aarch64.
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import tempfile
from collections.abc import Callable
from typing import NamedTuple



class Count(NamedTuple):
    kernel: str
    path: str  # the path asked for
    path_run: str  # the path the plan chose for its problem on this kernel
    lanes: int
    per_step_and_lane: float

Counter = Callable[[list[str]], tuple[int, str]]


def callgrind_instructions(command: list[str]) -> tuple[int, str]:
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
        capture_output=True, text=True, check=True,
    )
    match = re.search(r"Collected : (\d+)", run.stderr)
    if match is None:
        raise RuntimeError(f"no instruction count from valgrind:\n{run.stderr}")
    return int(match.group(1)), run.stdout


def qemu_instructions(command: list[str]) -> tuple[int, str]:
    with tempfile.TemporaryDirectory() as scratch:
        log = pathlib.Path(scratch) / "qemu.log"
        run = subprocess.run(
            ["qemu-aarch64-static", "-d", "in_asm,exec,nochain", "-D", str(log), *command],
            capture_output=True, text=True, check=True,
        )
        sizes: dict[int, int] = {}
        executed = 0
        block_start: int | None = None
        with log.open() as lines:
            for line in lines:
                if line.startswith("Trace "):
                    pc = int(line.split("[")[1].split("/")[1], 16)
                    executed += sizes[pc]
                elif line.startswith("0x"):
                    address = int(line.split(":")[0], 16)
                    if block_start is None:
                        block_start = address
                        sizes[block_start] = 0
                    sizes[block_start] += 1
                elif line.startswith("IN:") or not line.strip():
                    block_start = None
    return executed, run.stdout


def count(program: pathlib.Path, counter: Counter, kernels: list[str]) -> list[Count]:
    emulator = ["qemu-aarch64-static"] if counter is qemu_instructions else []
    listing = subprocess.run([*emulator, str(program), "--list"], capture_output=True, text=True, check=True)
    paths = [line.split()[0] for line in listing.stdout.splitlines()]
    counts: list[Count] = []
    for kernel in kernels:
        for path in paths:
            once, report = counter([str(program), kernel, path, "1"])
            thrice, _ = counter([str(program), kernel, path, "3"])
            name, path_run, lanes, elements, _ = report.split()
            per_element = (thrice - once) / 2 / int(elements)
            counts.append(Count(name, path, path_run, int(lanes), per_element))
    return counts


def table(counts: list[Count]) -> str:
    kernels = list(dict.fromkeys(c.kernel for c in counts))
    paths = list(dict.fromkeys(c.path for c in counts))
    cell = {(c.kernel, c.path): c for c in counts}
    rows = ["| path | " + " | ".join(kernels) + " |", "|---|" + "---|" * len(kernels)]
    for path in paths:
        cells = []
        for kernel in kernels:
            c = cell.get((kernel, path))
            if c is None:
                cells.append("")
            elif c.path_run != path:
                cells.append(f"{c.per_step_and_lane:.2f} ({c.path_run} on {c.lanes} lanes)")
            else:
                cells.append(f"{c.per_step_and_lane:.2f}")
        rows.append(f"| {path} | " + " | ".join(cells) + " |")
    return "\n".join(rows)


def main() -> None:
    counts: list[Count] = []
    for build in sys.argv[1:]:
        program = pathlib.Path(build) / "path_instructions"
        # The ELF header's machine field: 0xB7 is AArch64.
        machine = int.from_bytes(program.read_bytes()[18:20], "little")
        if machine == 0xB7:
            counts += count(program, qemu_instructions, ["neon"])
        else:
            counts += count(program, callgrind_instructions, ["sse2", "avx2"])
    print(table(counts))


if __name__ == "__main__":
    main()
