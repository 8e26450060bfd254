"""One whole training step of a spiking network on the Spiking Heidelberg Digits' shape, against
snntorch in its two forms, each library in processes of its own.

The network: Linear(700 -> 256) -> Leaky -> Linear(256 -> 20) -> Leaky, T = 100 steps, on random
input spikes of a given density (a fixed pattern per case), beta 0.9, threshold 1, the atan
surrogate; the loss the cross-entropy of the output spike counts against fixed labels; Adam at
1e-3, torch's fused CPU implementation (its default, foreach, allocates temporaries the size of the
weights at every step, 176 fresh pages a step at batch 256). Both sides start from the same weights (the same seed: SpikeLinear is an nn.Linear).

    snntorch loop    the tutorials' form: for each t, fc1, lif1, fc2, lif2 on that step
    snntorch layers  its best form: fc1 over all steps at once, lif1 looped over t, fc2, lif2
    quorvel          SpikeLinear + quorvel_nn.torch.Leaky, each over all steps in one call

A step is zero_grad, forward, loss, backward, optimiser step; each figure is the fastest step over
the rounds (fresh processes, the sides alternating) and their repetitions, with its parts. The split
(layers form and quorvel) is timed inside that step: products (both linear layers, forward and
backward, the input layer without dL/dinput), neurons forward, neurons backward (both Leaky layers),
the optimiser; "other" is the rest (zero_grad, the loss and its gradient, autograd's own work). The
backward's parts are read from the moments the gradient reaches each layer's output (tensor hooks).
Page faults: minor faults of a step after the first three.

    python bench/bench_step.py             # batch 128 and 256, density 2, 5 and 20 %, 1 and 6 threads
    python bench/bench_step.py --quick     # a small case, to prove the script works
"""

from __future__ import annotations

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass
from typing import Any

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import results_table  # noqa: E402

SIDES = ("snntorch loop", "snntorch layers", "quorvel")
INPUTS, HIDDEN, OUTPUTS = 700, 256, 20


@dataclass(frozen=True)
class Case:
    steps: int
    batch: int
    density: float
    threads: int


def worker(case: Case, side: str, repetitions: int) -> dict[str, float]:
    import torch
    from torch import nn

    torch.set_num_threads(case.threads)
    generator = torch.Generator().manual_seed(1)
    x = (torch.rand(case.steps, case.batch, INPUTS, generator=generator) < case.density).float()
    labels = torch.randint(0, OUTPUTS, (case.batch,), generator=generator)
    torch.manual_seed(0)
    if side == "quorvel":
        from quorvel_nn.torch import Leaky, SpikeLinear

        fc1, fc2 = SpikeLinear(INPUTS, HIDDEN), SpikeLinear(HIDDEN, OUTPUTS)
        lif1, lif2 = Leaky(beta=0.9), Leaky(beta=0.9)

        def neurons(layer: Any, current: Any) -> Any:
            return layer(current)[0]
    else:
        import snntorch

        fc1, fc2 = nn.Linear(INPUTS, HIDDEN), nn.Linear(HIDDEN, OUTPUTS)
        lif1, lif2 = snntorch.Leaky(beta=0.9), snntorch.Leaky(beta=0.9)

        def neurons(layer: Any, current: Any) -> Any:
            mem = layer.reset_mem()
            spikes = []
            for step in current:
                spike, mem = layer(step, mem)
                spikes.append(spike)
            return torch.stack(spikes)

    parameters = [*fc1.parameters(), *fc2.parameters()]
    optimiser = torch.optim.Adam(parameters, lr=1e-3, fused=True)

    def forward() -> Any:
        if side == "snntorch loop":
            mem1, mem2 = lif1.reset_mem(), lif2.reset_mem()
            out = []
            for step in x:
                spike1, mem1 = lif1(fc1(step), mem1)
                spike2, mem2 = lif2(fc2(spike1), mem2)
                out.append(spike2)
            return torch.stack(out)
        return neurons(lif2, fc2(neurons(lif1, fc1(x))))

    clock = time.perf_counter

    def step() -> dict[str, float]:
        """One step; its parts timed inside it: the forward between the layers, the backward from
        the moments the gradient reaches each layer's output (tensor hooks)."""
        marks: dict[str, float] = {}

        def mark(name: str) -> Callable[[Any], None]:
            return lambda _: marks.__setitem__(name, clock())

        started = clock()
        optimiser.zero_grad()
        forward_parts = None
        if side == "snntorch loop":
            out = forward()
        else:
            t0 = clock()
            current1 = fc1(x)
            t1 = clock()
            spikes1 = neurons(lif1, current1)
            t2 = clock()
            current2 = fc2(spikes1)
            t3 = clock()
            out = neurons(lif2, current2)
            t4 = clock()
            forward_parts = ((t1 - t0) + (t3 - t2), (t2 - t1) + (t4 - t3))
            for tensor, name in ((out, "out"), (current2, "current2"), (spikes1, "spikes1"), (current1, "current1")):
                tensor.register_hook(mark(name))
        loss = nn.functional.cross_entropy(out.sum(0), labels)
        loss.backward()
        backward_ended = clock()
        optimiser.step()
        ended = clock()
        result = {"step": ended - started, "optimiser": ended - backward_ended}
        if forward_parts is not None:
            result["products"] = forward_parts[0] + (marks["spikes1"] - marks["current2"]) + (
                backward_ended - marks["current1"])
            result["neurons forward"] = forward_parts[1]
            result["neurons backward"] = (marks["current2"] - marks["out"]) + (marks["current1"] - marks["spikes1"])
            result["other"] = result["step"] - sum(result[k] for k in ("products", "neurons forward",
                                                                        "neurons backward", "optimiser"))
        return result

    for _ in range(3):
        step()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    step()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    fastest = min((step() for _ in range(repetitions)), key=lambda parts: parts["step"])
    return {**fastest, "faults": float(faults)}


def measure(case: Case, rounds: int, repetitions: int) -> dict[str, dict[str, float]]:
    best: dict[str, dict[str, float]] = {}
    for _ in range(rounds):
        for side in SIDES:
            job = json.dumps({"case": asdict(case), "side": side, "repetitions": repetitions})
            output = subprocess.run([sys.executable, __file__, "--worker", job], check=True, capture_output=True,
                                    text=True).stdout
            got = json.loads(output.strip().splitlines()[-1])
            if side not in best or got["step"] < best[side]["step"]:
                best[side] = got
    return best


def milliseconds(value: float | None) -> str:
    return "" if value is None else f"{value * 1e3:.1f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        job = json.loads(arguments.worker)
        print(json.dumps(worker(Case(**job["case"]), job["side"], job["repetitions"])))
        return
    if arguments.quick:
        cases, rounds, repetitions = [Case(10, 16, 0.05, 2)], 1, 2
    else:
        cases = [Case(100, batch, density, threads) for batch in (128, 256) for density in (0.02, 0.05, 0.2)
                 for threads in (1, 6)]
        rounds, repetitions = 2, 4
    lines = ["| batch | density | threads | snntorch loop (ms) | snntorch layers (ms) | quorvel (ms) | vs loop | vs layers "
             "| layers: products, neurons fwd, neurons bwd, optimiser, other (ms) | quorvel: the same (ms) "
             "| page faults per step (loop, layers, quorvel) |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    parts = ("products", "neurons forward", "neurons backward", "optimiser", "other")
    for case in cases:
        got = measure(case, rounds, repetitions)
        loop, layers, ours = got["snntorch loop"], got["snntorch layers"], got["quorvel"]
        lines.append(
            f"| {case.batch} | {case.density:.0%} | {case.threads} | {milliseconds(loop['step'])} "
            f"| {milliseconds(layers['step'])} | {milliseconds(ours['step'])} | {loop['step'] / ours['step']:.1f}x "
            f"| {layers['step'] / ours['step']:.1f}x | {', '.join(milliseconds(layers[p]) for p in parts)} "
            f"| {', '.join(milliseconds(ours[p]) for p in parts)} "
            f"| {int(loop['faults'])}, {int(layers['faults'])}, {int(ours['faults'])} |")
        print(lines[-1], flush=True)
    import snntorch
    import torch

    from quorvel_nn import _native

    summary = (f"{results_table.measured_on()}, torch {torch.__version__}, snntorch {snntorch.__version__}, "
               f"quorvel_nn kernel {_native.kernel_name()}; T = {cases[0].steps}; the minimum over {rounds} rounds "
               f"of fresh processes per side, alternating, each the minimum of {repetitions} steps.\n")
    results_table.write_table(arguments.output, "step", arguments.quick, summary, lines)


if __name__ == "__main__":
    main()
