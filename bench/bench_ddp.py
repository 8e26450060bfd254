"""Data-parallel training throughput: the digits network of examples/train_digits_parallel.py on
1, 2 and 4 local processes over gloo, each process pinned to a core of its own, one thread each.

Every step takes one global batch of 256 (random images and labels: only the time matters),
split evenly over the processes, and is timed in four parts on rank 0: forward (the network and
the loss), backward (under DDP's `no_sync`, so that nothing is communicated), all-reduce (the
gradients averaged over the ranks in one flat buffer, as DDP does in buckets, including the wait
for the slowest rank) and the optimiser step. DDP itself overlaps the all-reduce with the
backward pass; timing the parts apart shows what each costs. Figures are medians over the
measured steps; the allocator's thresholds are raised (MALLOC_MMAP_THRESHOLD_,
MALLOC_TRIM_THRESHOLD_) so that the step's large arrays are reused instead of mapped afresh.

    python bench/bench_ddp.py           # two sizes, 1, 2 and 4 processes; writes bench/results/ddp.md
    python bench/bench_ddp.py --quick   # a small size on 1 and 2 processes, to prove the script works
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass, replace
from typing import Callable, cast

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
# Read by glibc when a process starts, so set before the workers are spawned.
os.environ.setdefault("MALLOC_MMAP_THRESHOLD_", str(32 * 1024 * 1024))
os.environ.setdefault("MALLOC_TRIM_THRESHOLD_", str(1024 * 1024 * 1024))

import torch  # noqa: E402
import torch.distributed as dist  # noqa: E402
from torch.multiprocessing.spawn import spawn  # noqa: E402
from torch.nn.parallel import DistributedDataParallel  # noqa: E402

import results_table  # noqa: E402
import train_digits  # noqa: E402
import train_digits_parallel as parallel  # noqa: E402

start_processes = cast(Callable[..., object], spawn)
PARTS = ("forward", "backward", "all-reduce", "optimiser")


@dataclass(frozen=True)
class Size:
    name: str
    steps: int
    hidden: int


@dataclass(frozen=True)
class Run:
    size: Size
    processes: int
    global_batch: int
    warmup: int
    measured: int
    cores: tuple[int, ...]
    output: str


def timed_rank(rank: int, run: Run, rendezvous: str) -> None:
    os.sched_setaffinity(0, {run.cores[rank]})
    torch.set_num_threads(1)
    dist.init_process_group("gloo", init_method=rendezvous, rank=rank, world_size=run.processes,
                            timeout=parallel.COLLECTIVE_TIMEOUT)
    settings = replace(train_digits.Settings(), steps=run.size.steps, hidden=run.size.hidden, batch=run.global_batch)
    network = parallel.DigitsNetwork(settings)
    model = DistributedDataParallel(network)
    optimiser = parallel.make_optimiser(model, settings)
    local = run.global_batch // run.processes
    generator = torch.Generator().manual_seed(rank)
    images = torch.rand(local, 64, generator=generator)
    labels = torch.randint(0, 10, (local,), generator=generator)
    parameters = [p for p in network.parameters()]
    seconds: dict[str, list[float]] = {part: [] for part in PARTS}
    for step in range(run.warmup + run.measured):
        dist.barrier()
        marks = [time.perf_counter()]
        with model.no_sync():
            logits, _ = model(images)
            loss = torch.nn.functional.cross_entropy(logits, labels)
            marks.append(time.perf_counter())
            parallel.backward(loss)
        marks.append(time.perf_counter())
        grads = [p.grad for p in parameters if p.grad is not None]
        flat = torch.cat([g.flatten() for g in grads])
        dist.all_reduce(flat)
        flat /= run.processes
        offset = 0
        for g in grads:
            g.copy_(flat[offset : offset + g.numel()].view_as(g))
            offset += g.numel()
        marks.append(time.perf_counter())
        optimiser.step()
        optimiser.zero_grad()
        marks.append(time.perf_counter())
        if step >= run.warmup:
            for part, begin, end in zip(PARTS, marks, marks[1:]):
                seconds[part].append(end - begin)
    if rank == 0:
        medians = {part: statistics.median(values) for part, values in seconds.items()}
        pathlib.Path(run.output).write_text(" ".join(f"{medians[part]!r}" for part in PARTS))
    dist.destroy_process_group()


def measure(run: Run) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as scratch:
        rendezvous = pathlib.Path(scratch, "rendezvous").as_uri()
        output = str(pathlib.Path(scratch, "medians"))
        start_processes(timed_rank, args=(replace(run, output=output), rendezvous), nprocs=run.processes, join=True)
        values = [float(v) for v in pathlib.Path(output).read_text().split()]
    return dict(zip(PARTS, values))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    arguments = parser.parse_args()
    cores = tuple(sorted(os.sched_getaffinity(0)))
    if arguments.quick:
        sizes, counts, global_batch, warmup, measured = [Size("small", 8, 32)], (1, 2), 32, 1, 2
    else:
        sizes = [Size("digits", 16, 128), Size("T = 100, 512 hidden", 100, 512)]
        counts, global_batch, warmup, measured = (1, 2, 4), 256, 3, 15
    lines = ["| size | processes | samples/s | efficiency | forward (ms) | backward (ms) | all-reduce (ms) "
             "| optimiser (ms) |", "|---|---|---|---|---|---|---|---|"]
    for size in sizes:
        single = None
        for count in counts:
            if count > len(cores):
                print(f"skipping {count} processes: only {len(cores)} cores available")
                continue
            parts = measure(Run(size, count, global_batch, warmup, measured, cores[:count], ""))
            rate = global_batch / sum(parts.values())
            single = rate if count == 1 else single
            efficiency = f"{rate / (count * single):.2f}" if single else "-"
            lines.append(f"| {size.name} | {count} | {rate:,.0f} | {efficiency} | "
                         + " | ".join(f"{parts[part] * 1e3:.2f}" for part in PARTS) + " |")
            print(lines[-1], flush=True)
    summary = (
        f"{results_table.measured_on()}, torch {torch.__version__}, gloo; global batch {global_batch}, "
        f"one thread and one core per process; medians of {measured} steps after {warmup}. Efficiency is "
        f"samples/s over N times those of one process.\n"
    )
    results_table.write_table(arguments.output, "ddp", arguments.quick, summary, lines)

if __name__ == "__main__":
    main()
