"""A training step of an imported NIR graph: `quorvel_nn.nir.from_nir` against snntorch's own
`import_from_nir` of the same graph, each side in processes of its own.

The graph: Affine(700 -> 256) -> LIF -> Affine(256 -> 20) -> LIF at the Spiking Heidelberg Digits'
shape, written by `to_nir` from SpikeLinear/Leaky layers (snntorch's convention, dt = 1e-4). The
input: T = 100 steps of random spikes at 5 %; the loss the cross-entropy of the output spike counts;
a step is forward, backward and an Adam step (fused). snntorch's module runs a step at a time, its
state handed back by its executor, as its importer's users run it; ours runs each node over all the
steps at once. Each figure is the fastest step of the fastest of two fresh processes per side,
alternating.

    python bench/bench_nir.py           # batch 128, 1 and 4 threads; writes bench/results/nir.md
    python bench/bench_nir.py --quick   # a small case, to prove the script works
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import time
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import results_table  # noqa: E402

SIDES = ("snntorch import_from_nir", "quorvel_nn.nir.from_nir")


def worker(side: str, steps: int, batch: int, threads: int, repetitions: int) -> float:
    import torch

    from quorvel_nn.nir import from_nir, to_nir
    from quorvel_nn.torch import Leaky, SpikeLinear

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    graph = to_nir(torch.nn.Sequential(SpikeLinear(700, 256), Leaky(beta=0.9, reset="zero"), SpikeLinear(256, 20),
                                       Leaky(beta=0.9, reset="zero")))
    generator = torch.Generator().manual_seed(1)
    x = (torch.rand(steps, batch, 700, generator=generator) < 0.05).float()
    labels = torch.randint(0, 20, (batch,), generator=generator)
    if side == SIDES[1]:
        network = from_nir(graph)

        def forward() -> Any:
            return network(x)
    else:
        import snntorch.utils
        from snntorch.import_nir import import_from_nir

        network = import_from_nir(graph)

        def forward() -> Any:
            snntorch.utils.reset(network)
            state, out = None, []
            for step in x:
                spikes, state = network(step, state)
                out.append(spikes)
            return torch.stack(out)
    optimiser = torch.optim.Adam(network.parameters(), lr=1e-3, fused=True)
    fastest = float("inf")
    for repetition in range(repetitions + 2):  # two untimed, for the caches and the allocator
        started = time.perf_counter()
        optimiser.zero_grad()
        loss = torch.nn.functional.cross_entropy(forward().sum(0), labels)
        loss.backward()
        optimiser.step()
        if repetition >= 2:
            fastest = min(fastest, time.perf_counter() - started)
    return fastest


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        print(json.dumps(worker(**json.loads(arguments.worker))))
        return
    steps, batch, counts, rounds, repetitions = (10, 8, (1,), 1, 1) if arguments.quick else (100, 128, (1, 4), 2, 3)
    lines = [f"| threads | {SIDES[0]} (ms) | {SIDES[1]} (ms) | speed-up |", "|---|---|---|---|"]
    for threads in counts:
        best = {side: float("inf") for side in SIDES}
        for _ in range(rounds):
            for side in SIDES:
                job = json.dumps({"side": side, "steps": steps, "batch": batch, "threads": threads,
                                  "repetitions": repetitions})
                output = subprocess.run([sys.executable, __file__, "--worker", job], check=True, capture_output=True,
                                        text=True).stdout
                best[side] = min(best[side], float(output.strip().splitlines()[-1]))
        lines.append(f"| {threads} | {best[SIDES[0]] * 1e3:.1f} | {best[SIDES[1]] * 1e3:.1f} "
                     f"| {best[SIDES[0]] / best[SIDES[1]]:.1f}x |")
        print(lines[-1], flush=True)
    import snntorch
    import torch

    summary = (f"{results_table.measured_on()}, {results_table.cpu_name()}, torch {torch.__version__}, snntorch "
               f"{snntorch.__version__}; one training step (forward, backward, Adam) of the imported graph "
               f"700 -> 256 -> 20 LIF, T = {steps}, batch {batch}, 5 % input spikes; the fastest of {repetitions} steps "
               f"in each of {rounds} fresh processes per side.\n")
    results_table.write_table(arguments.output, "nir", arguments.quick, summary, lines)


if __name__ == "__main__":
    main()
