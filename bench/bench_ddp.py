"""Data-parallel training throughput: N processes of one thread each against one process of N
threads, over gloo, each process pinned to cores of its own; at the Heidelberg shape against
snntorch on the same threads too.

Two networks: the digits network of examples/train_digits_parallel.py (T = 16, 64 -> 128 -> 10),
and the Spiking Heidelberg Digits' shape of bench/bench_step.py (T = 100, 700 -> 256 -> 20 with
SpikeLinear and Leaky, 5 % input spikes, fused Adam; snntorch's side its layers form: nn.Linear over
all steps, snntorch.Leaky looped over them). Every step takes one global batch of 256 (random
inputs and labels: only the time matters), split evenly over the processes. Each measured step is
run twice on rank 0: as DDP runs it (its bucketed all-reduce overlapping the backward pass), which
gives samples/s and the efficiency; and in four parts, which show what each costs: forward (the
network and the loss), backward (under DDP's `no_sync`, so that nothing is communicated),
all-reduce (the gradients averaged over the ranks in one flat buffer, including the wait for the
slowest rank; none on one process) and the optimiser step. Figures are medians over the measured
steps, the faster of two rounds (every configuration in each); page faults are rank 0's minor faults
per step (a baseline that faults would flatter the processes that share its work). No allocator
setting is changed: large results are reused by the package's own result memory.

    python bench/bench_ddp.py           # both networks; writes bench/results/ddp.md
    python bench/bench_ddp.py --quick   # small shapes on 1 and 2 processes, to prove the script works
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import resource
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass, replace
from typing import Callable, cast

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))

import torch  # noqa: E402
import torch.distributed as dist  # noqa: E402
from torch import Tensor, nn  # noqa: E402
from torch.multiprocessing.spawn import spawn  # noqa: E402
from torch.nn.parallel import DistributedDataParallel  # noqa: E402

import results_table  # noqa: E402
import train_digits  # noqa: E402
import train_digits_parallel as parallel  # noqa: E402

start_processes = cast(Callable[..., object], spawn)
PARTS = ("forward", "backward", "all-reduce", "optimiser")


@dataclass(frozen=True)
class Shape:
    name: str
    network: str  # "digits" or "heidelberg"
    steps: int
    hidden: int


@dataclass(frozen=True)
class Run:
    shape: Shape
    side: str  # "quorvel" or "snntorch"
    processes: int
    threads: int  # per process
    global_batch: int
    warmup: int
    measured: int
    cores: tuple[int, ...]
    output: str = ""


Loss = Callable[[], Tensor]


def digits(run: Run, local: int, generator: torch.Generator) -> tuple[nn.Module, Loss, torch.optim.Optimizer]:
    settings = replace(train_digits.Settings(), steps=run.shape.steps, hidden=run.shape.hidden, batch=run.global_batch)
    network = parallel.DigitsNetwork(settings)
    images, labels = torch.rand(local, 64, generator=generator), torch.randint(0, 10, (local,), generator=generator)
    model = DistributedDataParallel(network) if run.processes > 1 else network

    def loss() -> Tensor:
        return nn.functional.cross_entropy(model(images)[0], labels)
    return model, loss, parallel.make_optimiser(model, settings)


def heidelberg(run: Run, local: int, generator: torch.Generator) -> tuple[nn.Module, Loss, torch.optim.Optimizer]:
    inputs, outputs = 700, 20
    spikes = (torch.rand(run.shape.steps, local, inputs, generator=generator) < 0.05).float()
    labels = torch.randint(0, outputs, (local,), generator=generator)
    torch.manual_seed(0)
    if run.side == "quorvel":
        from quorvel_nn.torch import Leaky, SpikeLinear

        layers = nn.ModuleList([SpikeLinear(inputs, run.shape.hidden), Leaky(beta=0.9),
                                SpikeLinear(run.shape.hidden, outputs), Leaky(beta=0.9)])

        def neurons(layer: nn.Module, current: Tensor) -> Tensor:
            return cast(Tensor, layer(current)[0])
    else:
        import snntorch

        layers = nn.ModuleList([nn.Linear(inputs, run.shape.hidden), snntorch.Leaky(beta=0.9),
                                nn.Linear(run.shape.hidden, outputs), snntorch.Leaky(beta=0.9)])

        def neurons(layer: nn.Module, current: Tensor) -> Tensor:
            membrane, out = layer.reset_mem(), []
            for step in current:
                spike, membrane = layer(step, membrane)
                out.append(spike)
            return torch.stack(out)

    class Network(nn.Module):
        def __init__(self) -> None:
            super().__init__()
            self.layers = layers

        def forward(self, x: Tensor) -> Tensor:
            fc1, lif1, fc2, lif2 = self.layers
            return neurons(lif2, fc2(neurons(lif1, fc1(x))))

    network = Network()
    model = DistributedDataParallel(network) if run.processes > 1 else network

    def loss() -> Tensor:
        return nn.functional.cross_entropy(model(spikes).sum(0), labels)
    return model, loss, torch.optim.Adam(model.parameters(), lr=1e-3, fused=True)


NETWORKS = {"digits": digits, "heidelberg": heidelberg}


def timed_rank(rank: int, run: Run, rendezvous: str) -> None:
    os.sched_setaffinity(0, set(run.cores[rank * run.threads:(rank + 1) * run.threads]))
    torch.set_num_threads(run.threads)
    dist.init_process_group("gloo", init_method=rendezvous, rank=rank, world_size=run.processes,
                            timeout=parallel.ParallelSettings().collective_timeout)
    local = run.global_batch // run.processes
    model, loss_of, optimiser = NETWORKS[run.shape.network](run, local, torch.Generator().manual_seed(rank))
    parameters = list(model.parameters())
    seconds: dict[str, list[float]] = {part: [] for part in [*PARTS, "step"]}
    faults = 0
    for step in range(run.warmup + run.measured):
        dist.barrier()
        if step == run.warmup:
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        # A step as DDP runs it, its all-reduce overlapping the backward pass: the throughput.
        started = time.perf_counter()
        parallel.backward(loss_of())
        optimiser.step()
        optimiser.zero_grad()
        whole = time.perf_counter() - started
        # The same step in parts, nothing overlapping: what each costs.
        dist.barrier()
        marks = [time.perf_counter()]
        with model.no_sync() if isinstance(model, DistributedDataParallel) else contextlib.nullcontext():
            loss = loss_of()
            marks.append(time.perf_counter())
            parallel.backward(loss)
        marks.append(time.perf_counter())
        if run.processes > 1:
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
            seconds["step"].append(whole)
            for part, begin, end in zip(PARTS, marks, marks[1:]):
                seconds[part].append(end - begin)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    if rank == 0:
        medians = [statistics.median(seconds[part]) for part in [*PARTS, "step"]]
        pathlib.Path(run.output).write_text(" ".join(repr(v) for v in [*medians, faults / (2 * run.measured)]))
    dist.destroy_process_group()


def measure(run: Run) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as scratch:
        rendezvous = pathlib.Path(scratch, "rendezvous").as_uri()
        output = str(pathlib.Path(scratch, "medians"))
        start_processes(timed_rank, args=(replace(run, output=output), rendezvous), nprocs=run.processes, join=True)
        values = [float(v) for v in pathlib.Path(output).read_text().split()]
    return dict(zip((*PARTS, "step", "faults"), values))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    arguments = parser.parse_args()
    cores = tuple(sorted(os.sched_getaffinity(0)))
    if arguments.quick:
        plan = [(Shape("digits, small", "digits", 8, 32), "quorvel", (1, 1), (2, 1)),
                (Shape("Heidelberg, small", "heidelberg", 10, 32), "quorvel", (1, 1), (2, 1)),
                (Shape("Heidelberg, small", "heidelberg", 10, 32), "snntorch", (1, 1))]
        global_batch, warmup, measured, rounds = 32, 1, 2, 1
    else:
        digits_shape, heidelberg_shape = Shape("digits (T = 16, 128 hidden)", "digits", 16, 128), Shape(
            "Heidelberg (T = 100, 700 -> 256 -> 20, 5 %)", "heidelberg", 100, 256)
        plan = [(digits_shape, "quorvel", (1, 1), (2, 1), (4, 1), (1, 2), (1, 4)),
                (heidelberg_shape, "quorvel", (1, 1), (2, 1), (4, 1), (1, 2), (1, 4)),
                (heidelberg_shape, "snntorch", (1, 1), (1, 4))]
        global_batch, warmup, measured, rounds = 256, 3, 15, 2
    lines = ["| network | side | processes x threads | samples/s | efficiency | page faults per step | step (ms) | forward (ms) "
             "| backward (ms) | all-reduce (ms) | optimiser (ms) |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    runs = [(shape, side, layout) for shape, side, *layouts in plan for layout in layouts
            if layout[0] * layout[1] <= len(cores)]
    # Each configuration once per round, the rounds one after another; the faster round of each kept,
    # so that a slow spell of the shared machine does not fall on one side of a ratio only.
    fastest: dict[tuple[Shape, str, tuple[int, int]], dict[str, float]] = {}
    for _ in range(rounds):
        for shape, side, (processes, threads) in runs:
            parts = measure(Run(shape, side, processes, threads, global_batch, warmup, measured, cores))
            key = (shape, side, (processes, threads))
            if key not in fastest or parts["step"] < fastest[key]["step"]:
                fastest[key] = parts
    for shape, side, *layouts in plan:
        single = None
        for processes, threads in layouts:
            if (shape, side, (processes, threads)) not in fastest:
                print(f"skipping {processes} x {threads}: only {len(cores)} cores available")
                continue
            parts = fastest[(shape, side, (processes, threads))]
            rate = global_batch / parts["step"]
            single = rate if processes * threads == 1 else single
            efficiency = f"{rate / (processes * threads * single):.2f}" if single else "-"
            lines.append(f"| {shape.name} | {side} | {processes} x {threads} | {rate:,.0f} | {efficiency} "
                         f"| {parts['faults']:.0f} | {parts['step'] * 1e3:.2f} | " + " | ".join(f"{parts[part] * 1e3:.2f}" for part in PARTS) + " |")
            print(lines[-1], flush=True)
    summary = (
        f"{results_table.measured_on()}, {results_table.cpu_name()}, torch {torch.__version__}, gloo; global batch "
        f"{global_batch}; each process pinned to cores of its own; medians of {measured} steps after {warmup}, the faster of "
        f"{rounds} rounds. "
        "Efficiency is samples/s over (processes x threads) times those of one process on one thread, each side "
        "against its own.\n"
    )
    results_table.write_table(arguments.output, "ddp", arguments.quick, summary, lines)


if __name__ == "__main__":
    main()
