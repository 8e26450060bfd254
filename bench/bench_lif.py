"""LIF neurons with a reset from PyTorch: quorvel_nn.torch.Leaky against snntorch's Leaky.

Both sides run the same neurons on time-major [T, B, D] float32 currents (beta 0.9, threshold
1.0, the atan surrogate, subtract or zero reset), and compute bit for bit the same spikes. The
forward is the layer under torch.no_grad(); snntorch's is its Leaky called once per step, as its
tutorials loop. Forward+backward takes the gradients of the currents and of a learned per-neuron
beta, given fixed gradients of the spikes and the membranes (`torch.autograd.grad` with
`grad_outputs`, so that no loss is timed): one native forward and one native backward pass here,
autograd through T steps for snntorch. The currents' mean is set so that the chosen
fraction of (step, neuron) pairs fires. Figures are minima over interleaved repetitions in one
process, with torch on one thread or two (the native passes use the calling thread only).

    python bench/bench_lif.py            # [100|500, 32, 256]; writes bench/results/lif.md
    python bench/bench_lif.py --quick    # a small shape, to prove the script works
"""

from __future__ import annotations

import argparse
import pathlib
import time
from collections.abc import Callable
from dataclasses import dataclass

HERE = pathlib.Path(__file__).resolve().parent

import numpy as np  # noqa: E402
import torch  # noqa: E402

import results_table  # noqa: E402
from quorvel_nn.torch import Leaky  # noqa: E402

BETA, THRESHOLD = 0.9, 1.0


@dataclass(frozen=True)
class Case:
    shape: tuple[int, int, int]  # [T, B, D]
    reset: str
    firing: float  # target fraction of (step, neuron) pairs that spike
    threads: int


def currents_firing(shape: tuple[int, int, int], firing: float, seed: int = 0) -> torch.Tensor:
    """Currents N(mean, 0.3) with the mean bisected until the neurons fire at the given rate."""
    noise = torch.from_numpy(np.random.default_rng(seed).normal(0.0, 0.3, size=shape).astype(np.float32))
    layer = Leaky(beta=BETA, threshold=THRESHOLD, reset="subtract")
    low, high = -1.0, 1.0
    with torch.no_grad():
        for _ in range(30):
            mean = (low + high) / 2
            rate = float(layer(noise + mean)[0].mean())
            low, high = (mean, high) if rate < firing else (low, mean)
    return noise + (low + high) / 2


Passes = tuple[Callable[[], object], Callable[[], object]]


def passes(run: Callable[[torch.Tensor], tuple[torch.Tensor, torch.Tensor]], beta: torch.Tensor,
           currents: torch.Tensor) -> Passes:
    """The forward pass of `run` (currents to spikes and membranes) and its forward+backward pass, which
    takes the gradients of the currents and of `beta` from fixed gradients of spikes and membranes."""
    w, v = torch.rand(currents.shape), torch.rand(currents.shape)

    def forward() -> object:
        with torch.no_grad():
            return run(currents)

    def both() -> object:
        x = currents.detach().requires_grad_()
        spikes, membranes = run(x)
        return torch.autograd.grad((spikes, membranes), (x, beta), (w, v))

    return forward, both


def quorvel_passes(case: Case, currents: torch.Tensor) -> Passes:
    layer = Leaky(beta=torch.full((case.shape[2],), BETA), threshold=THRESHOLD, reset=case.reset, learn_beta=True)
    return passes(layer, layer.beta, currents)


def snntorch_passes(case: Case, currents: torch.Tensor) -> Passes:
    import snntorch

    layer = snntorch.Leaky(beta=torch.full((case.shape[2],), BETA), threshold=THRESHOLD, learn_beta=True,
                           reset_mechanism=case.reset)

    def run(x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        mem = layer.init_leaky()
        spikes, membranes = [], []
        for step in x:
            spike, mem = layer(step, mem)
            spikes.append(spike)
            membranes.append(mem)
        return torch.stack(spikes), torch.stack(membranes)

    return passes(run, layer.beta, currents)


def minimum_seconds(runs: dict[str, Callable[[], object]], repetitions: int) -> dict[str, float]:
    best = {name: float("inf") for name in runs}
    for _ in range(repetitions):
        for name, run in runs.items():
            started = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - started)
    return best


def measure(case: Case, repetitions: int) -> dict[str, float]:
    torch.set_num_threads(case.threads)
    currents = currents_firing(case.shape, case.firing)
    ours_forward, ours_both = quorvel_passes(case, currents)
    theirs_forward, theirs_both = snntorch_passes(case, currents)
    with torch.no_grad():
        same = torch.equal(ours_forward()[0], theirs_forward()[0])  # type: ignore[index]
    if not same:
        raise AssertionError(f"{case}: the spikes differ from snntorch's")
    forward = minimum_seconds({"ours": ours_forward, "theirs": theirs_forward}, repetitions)
    both = minimum_seconds({"ours": ours_both, "theirs": theirs_both}, max(2, repetitions // 2))
    return {"forward ours": forward["ours"], "forward theirs": forward["theirs"],
            "both ours": both["ours"], "both theirs": both["theirs"]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    arguments = parser.parse_args()
    shapes = [(20, 4, 16)] if arguments.quick else [(100, 32, 256), (500, 32, 256)]
    repetitions = 2 if arguments.quick else 7
    cases = [Case(shape, reset, firing, threads) for shape in shapes for reset in ("subtract", "zero")
             for firing in (0.05, 0.20) for threads in (1, 2)]
    lines = ["| [T, B, D] | reset | firing | threads | snntorch fwd (ms) | Leaky fwd (ms) | fwd ratio "
             "| snntorch fwd+bwd (ms) | Leaky fwd+bwd (ms) | fwd+bwd ratio |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for case in cases:
        t = measure(case, repetitions)
        lines.append(
            f"| {list(case.shape)} | {case.reset} | {case.firing:.0%} | {case.threads} "
            f"| {t['forward theirs'] * 1e3:.2f} | {t['forward ours'] * 1e3:.2f} "
            f"| {t['forward theirs'] / t['forward ours']:.1f}x "
            f"| {t['both theirs'] * 1e3:.1f} | {t['both ours'] * 1e3:.2f} | {t['both theirs'] / t['both ours']:.1f}x |"
        )
        print(lines[-1], flush=True)
    import snntorch

    summary = (
        f"{results_table.measured_on()}, torch {torch.__version__}, snntorch {snntorch.__version__}; "
        f"beta {BETA}, threshold {THRESHOLD}, atan surrogate; minimum of {repetitions} interleaved repetitions "
        f"(forward), {max(2, repetitions // 2)} (forward+backward).\n"
    )
    results_table.write_table(arguments.output, "lif", arguments.quick, summary, lines)

if __name__ == "__main__":
    main()
