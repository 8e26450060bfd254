"""Forward plus backward through the scan from PyTorch, against torch autograd through a loop over t.

Both sides compute the same float32 recurrence on time-major [T, B, D] tensors,
with a learned decay per neuron or one for every element (time-varying), and
differentiate a loss of every state with respect to the decay and the input
currents. "scan" is quorvel_nn.torch.scan (the forward one call of
fast_associative_scan, the backward one native pass); "loop" is the recurrence
written as T torch steps, differentiated by autograd; "np.add" adds two arrays of
the problem's size into a third, the memory floor. Figures are minima over
interleaved repetitions in one process, with the scan's minor page faults per
forward+backward step beside them.

    python bench/bench_torch_autograd.py           # (500, 32, 256) and (4096, 8, 256); writes bench/results/
    python bench/bench_torch_autograd.py --quick   # a small shape, to prove the script works
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import resource
import time
from collections.abc import Callable

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = pathlib.Path(__file__).resolve().parent

import numpy as np  # noqa: E402
import torch  # noqa: E402

import results_table  # noqa: E402
from quorvel_nn.torch import scan  # noqa: E402

# One thread on both sides: the scan runs on the calling thread only.
torch.set_num_threads(1)


def torch_loop(gate: torch.Tensor, inputs: torch.Tensor, initial: torch.Tensor) -> torch.Tensor:
    # unbind, not inputs[:, t]: autograd then gathers the steps' gradients in one
    # stack instead of adding T full-size gradient tensors.
    state = initial
    states = []
    gates = gate.unbind(1) if gate.dim() == 3 else [gate] * inputs.shape[1]
    for step_gate, step_input in zip(gates, inputs.unbind(1)):
        state = step_gate * state + (1 - step_gate) * step_input
        states.append(state)
    return torch.stack(states, dim=1)


GATES = {
    "per-feature": lambda steps, batch, features: (features,),
    "time-varying": lambda steps, batch, features: (steps, batch, features),  # time-major, as the currents
}


def step_function(
    forward: Callable[[torch.Tensor, torch.Tensor, torch.Tensor], torch.Tensor],
    shape: tuple[int, int, int],
    gate_kind: str,
) -> Callable[[], None]:
    steps, batch, features = shape
    generator = torch.Generator().manual_seed(0)
    decay = (torch.rand(GATES[gate_kind](*shape), generator=generator) * 0.5 + 0.45).requires_grad_()
    currents = torch.randn(steps, batch, features, generator=generator).requires_grad_()
    initial = torch.zeros(batch, features)
    upstream = torch.randn(steps, batch, features, generator=generator)

    def run() -> None:
        decay.grad = currents.grad = None
        gate = decay.transpose(0, 1) if decay.dim() == 3 else decay
        states = forward(gate, currents.transpose(0, 1), initial).transpose(0, 1)  # [T, B, D] again
        states.backward(upstream)

    return run


def memory_floor(shape: tuple[int, int, int]) -> Callable[[], None]:
    """np.add over arrays of the problem's size: two read, one written."""
    first, second = np.ones(shape, np.float32), np.ones(shape, np.float32)
    out = np.empty(shape, np.float32)
    return lambda: np.add(first, second, out=out)


def measure(shape: tuple[int, int, int], gate_kind: str, repetitions: int) -> dict[str, float]:
    runners = {
        "scan": step_function(scan, shape, gate_kind),
        "loop": step_function(torch_loop, shape, gate_kind),
        "np.add": memory_floor(shape),
    }
    best = {name: float("inf") for name in runners}
    faults = {name: 0 for name in runners}
    for runner in runners.values():
        runner()
    for _ in range(repetitions):
        for name, runner in runners.items():
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            start = time.perf_counter()
            runner()
            best[name] = min(best[name], time.perf_counter() - start)
            faults[name] += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    best["scan faults"] = faults["scan"] / repetitions
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    arguments = parser.parse_args()
    shapes = [(50, 4, 64)] if arguments.quick else [(500, 32, 256), (4096, 8, 256)]
    repetitions = 2 if arguments.quick else 9
    lines = [
        "| [T, B, D] | gate | scan fwd+bwd (ms) | torch loop fwd+bwd (ms) | loop / scan | np.add (ms) "
        "| scan / np.add | page faults per scan step |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for shape in shapes:
        for gate_kind in GATES:
            best = measure(shape, gate_kind, repetitions)
            lines.append(
                f"| {shape} | {gate_kind} | {best['scan'] * 1e3:.2f} | {best['loop'] * 1e3:.2f} "
                f"| {best['loop'] / best['scan']:.1f}x | {best['np.add'] * 1e3:.2f} "
                f"| {best['scan'] / best['np.add']:.1f} | {best['scan faults']:.0f} |"
            )
            print(lines[-1], file=sys.stderr)
    summary = (
        f"{results_table.measured_on()}, torch {torch.__version__} on 1 thread; "
        f"minimum of {repetitions} interleaved repetitions.\n"
    )
    results_table.write_table(arguments.output, "torch_autograd", arguments.quick, summary, lines)

if __name__ == "__main__":
    main()
