"""A script written for snntorch's per-step loop, run as it is and with only its imports changed,
against snntorch, each side in processes of its own.

The network of snntorch's tutorials on a spike-train task: Linear(700 -> 256) -> Leaky ->
Linear(256 -> 20) -> Leaky readout, beta 0.9, T = 100 steps of random input spikes (2.5 %, a fixed
pattern), the loss the cross-entropy of each output's highest membrane over time against fixed
labels, Adam at 1e-3; both sides start from the same weights (the same seed).

    snntorch loop     the tutorials' form: for each t, fc1, lif1, fc2, lif2 on that step, the
                      membranes passed and returned (`spk, mem = lif(cur, mem)`)
    quorvel loop      the same script with `from quorvel_nn.torch import Leaky` in place of
                      snntorch's (the minimal port: nothing else changed)
    quorvel sequence  the same layers in an nn.Sequential with init_hidden=True and step_mode="m",
                      called once on the whole sequence [T, B, 700] (one call per layer: the fast
                      way, README)

and the neuron alone: 100 one-step calls of Leaky on [B, D] = [128, 256] currents, chained through
the membranes, then the backward of their spikes and membranes (snntorch's Leaky, ours).

A figure is the fastest step over the rounds (fresh processes, the sides alternating) and their
repetitions; a step is zero_grad, forward, loss, backward, the optimiser's step.

    python bench/bench_per_step.py                 # 1 thread and every core
    python bench/bench_per_step.py --threads 1 4   # the thread counts given
    python bench/bench_per_step.py --quick         # a small case, to prove the script works
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time
from dataclasses import asdict, dataclass

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import results_table  # noqa: E402

NETWORK_SIDES = ("snntorch loop", "quorvel loop", "quorvel sequence")
NEURON_SIDES = ("snntorch", "quorvel")
INPUTS, HIDDEN, OUTPUTS = 700, 256, 20


@dataclass(frozen=True)
class Case:
    kind: str  # "network" or "neuron"
    steps: int
    batch: int
    threads: int


def network_step(case: Case, side: str):
    import torch
    from torch import nn

    if side == "snntorch loop":
        from snntorch import Leaky
    else:
        from quorvel_nn.torch import Leaky  # type: ignore[assignment]
    torch.manual_seed(0)
    generator = torch.Generator().manual_seed(1)
    x = (torch.rand(case.steps, case.batch, INPUTS, generator=generator) < 0.025).float()
    labels = torch.randint(0, OUTPUTS, (case.batch,), generator=generator)
    fc1, fc2 = nn.Linear(INPUTS, HIDDEN), nn.Linear(HIDDEN, OUTPUTS)
    if side == "quorvel sequence":
        net = nn.Sequential(fc1, Leaky(beta=0.9, init_hidden=True, step_mode="m"), fc2,
                            Leaky(beta=0.9, init_hidden=True, output=True, step_mode="m"))

        def forward() -> torch.Tensor:
            _, membranes = net(x)
            return membranes
    else:
        lif1, lif2 = Leaky(beta=0.9), Leaky(beta=0.9)

        def forward() -> torch.Tensor:
            mem1, mem2 = lif1.init_leaky(), lif2.init_leaky()
            recorded = []
            for t in range(case.steps):
                spk1, mem1 = lif1(fc1(x[t]), mem1)
                _, mem2 = lif2(fc2(spk1), mem2)
                recorded.append(mem2)
            return torch.stack(recorded)
    optimiser = torch.optim.Adam([*fc1.parameters(), *fc2.parameters()], lr=1e-3)
    loss_of = nn.CrossEntropyLoss()

    def step() -> None:
        optimiser.zero_grad()
        loss_of(forward().max(0).values, labels).backward()
        optimiser.step()
    return step


def neuron_step(case: Case, side: str):
    import torch

    if side == "snntorch":
        from snntorch import Leaky
    else:
        from quorvel_nn.torch import Leaky  # type: ignore[assignment]
    lif = Leaky(beta=0.9)
    generator = torch.Generator().manual_seed(2)
    currents = (torch.randn(case.steps, case.batch, HIDDEN, generator=generator) * 0.5 + 0.3).requires_grad_()

    def step() -> None:
        mem = torch.zeros(case.batch, HIDDEN)
        total = currents.new_zeros(())
        for t in range(case.steps):
            spk, mem = lif(currents[t], mem)
            total = total + spk.sum() + 0.1 * mem.sum()
        total.backward()
    return step


def worker(case: Case, side: str, repetitions: int) -> float:
    import torch

    torch.set_num_threads(case.threads)
    step = network_step(case, side) if case.kind == "network" else neuron_step(case, side)
    for _ in range(2):
        step()
    fastest = float("inf")
    for _ in range(repetitions):
        start = time.perf_counter()
        step()
        fastest = min(fastest, time.perf_counter() - start)
    return fastest


def measure(case: Case, sides: tuple[str, ...], rounds: int, repetitions: int) -> dict[str, float]:
    best: dict[str, float] = {}
    for _ in range(rounds):
        for side in sides:
            job = json.dumps({"case": asdict(case), "side": side, "repetitions": repetitions})
            output = subprocess.run([sys.executable, __file__, "--worker", job], check=True, capture_output=True,
                                    text=True).stdout
            best[side] = min(best.get(side, float("inf")), float(output.strip().splitlines()[-1]))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--threads", type=int, nargs="+", default=sorted({1, os.cpu_count() or 1}))
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        job = json.loads(arguments.worker)
        print(worker(Case(**job["case"]), job["side"], job["repetitions"]))
        return
    if arguments.quick:
        threads, steps, batch, rounds, repetitions = [1], 10, 16, 1, 2
    else:
        threads, steps, batch, rounds, repetitions = arguments.threads, 100, 128, 3, 5
    lines = ["| what | threads | snntorch (ms) | quorvel, per-step loop (ms) | quorvel, whole sequence (ms) "
             "| snntorch / per-step loop | snntorch / whole sequence |",
             "|---|---|---|---|---|---|---|"]
    for count in threads:
        network = measure(Case("network", steps, batch, count), NETWORK_SIDES, rounds, repetitions)
        theirs, loop, sequence = (network[side] for side in NETWORK_SIDES)
        lines.append(f"| network, a training step | {count} | {theirs * 1e3:.1f} | {loop * 1e3:.1f} "
                     f"| {sequence * 1e3:.1f} | {theirs / loop:.2f}x | {theirs / sequence:.2f}x |")
        print(lines[-1], flush=True)
        neuron = measure(Case("neuron", steps, batch, count), NEURON_SIDES, rounds, repetitions)
        lines.append(f"| Leaky alone, {steps} one-step calls [{batch}, {HIDDEN}] and their backward | {count} "
                     f"| {neuron['snntorch'] * 1e3:.1f} | {neuron['quorvel'] * 1e3:.1f} | "
                     f"| {neuron['snntorch'] / neuron['quorvel']:.2f}x | |")
        print(lines[-1], flush=True)
    import snntorch
    import torch

    from quorvel_nn import _native

    summary = (f"{results_table.measured_on()} ({results_table.cpu_name()}), torch {torch.__version__}, snntorch "
               f"{snntorch.__version__}, quorvel_nn kernel {_native.kernel_name()}; T = {steps}, batch {batch}; the "
               f"minimum over {rounds} rounds of fresh processes per side, alternating, each the minimum of "
               f"{repetitions} steps. `python bench/bench_per_step.py`.\n")
    results_table.write_table(arguments.output, "per_step", arguments.quick, summary, lines)


if __name__ == "__main__":
    main()
