"""Forward plus backward through the scan from PyTorch, against torch autograd through a loop over t.

Both sides compute the same float32 recurrence on time-major [T, B, D] tensors
with a learned per-neuron decay, and differentiate a loss of every state with
respect to the decay and the input currents. "scan" is quorvel_nn.torch.scan
(the forward and the adjoint each one call of fast_associative_scan); "loop" is
the recurrence written as T torch steps, differentiated by autograd. Figures are
minima over interleaved repetitions in one process; the ratio is loop / scan.

    python bench/bench_torch_autograd.py           # (500, 32, 256) and (4096, 8, 256); writes bench/results/
    python bench/bench_torch_autograd.py --quick   # a small shape, to prove the script works
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib
import platform
import sys
import time
from collections.abc import Callable

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = pathlib.Path(__file__).resolve().parent

import torch  # noqa: E402

from quorvel_nn.torch import scan  # noqa: E402

# One thread on both sides: the scan runs on the calling thread only.
torch.set_num_threads(1)


def torch_loop(gate: torch.Tensor, inputs: torch.Tensor, initial: torch.Tensor) -> torch.Tensor:
    # unbind, not inputs[:, t]: autograd then gathers the steps' gradients in one
    # stack instead of adding T full-size gradient tensors.
    state = initial
    states = []
    for step_input in inputs.unbind(1):
        state = gate * state + (1 - gate) * step_input
        states.append(state)
    return torch.stack(states, dim=1)


def step_function(
    forward: Callable[[torch.Tensor, torch.Tensor, torch.Tensor], torch.Tensor], shape: tuple[int, int, int]
) -> Callable[[], None]:
    steps, batch, features = shape
    generator = torch.Generator().manual_seed(0)
    decay = (torch.rand(features, generator=generator) * 0.5 + 0.45).requires_grad_()
    currents = torch.randn(steps, batch, features, generator=generator).requires_grad_()
    initial = torch.zeros(batch, features)
    upstream = torch.randn(steps, batch, features, generator=generator)

    def run() -> None:
        decay.grad = currents.grad = None
        states = forward(decay, currents.transpose(0, 1), initial).transpose(0, 1)  # [T, B, D] again
        states.backward(upstream)

    return run


def measure(shape: tuple[int, int, int], repetitions: int) -> dict[str, float]:
    runners = {"scan": step_function(scan, shape), "loop": step_function(torch_loop, shape)}
    best = {name: float("inf") for name in runners}
    for runner in runners.values():
        runner()
    for _ in range(repetitions):
        for name, runner in runners.items():
            start = time.perf_counter()
            runner()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    arguments = parser.parse_args()
    shapes = [(50, 4, 64)] if arguments.quick else [(500, 32, 256), (4096, 8, 256)]
    repetitions = 2 if arguments.quick else 7
    lines = [
        "| [T, B, D] | scan fwd+bwd (ms) | torch loop fwd+bwd (ms) | loop / scan |",
        "|---|---|---|---|",
    ]
    for shape in shapes:
        best = measure(shape, repetitions)
        lines.append(
            f"| {shape} | {best['scan'] * 1e3:.2f} | {best['loop'] * 1e3:.2f} | {best['loop'] / best['scan']:.1f}x |"
        )
        print(lines[-1], file=sys.stderr)
    summary = (
        f"Measured {datetime.date.today().isoformat()} on {platform.machine()}, {os.cpu_count()} logical CPUs, "
        f"Python {platform.python_version()}, torch {torch.__version__} on 1 thread; "
        f"minimum of {repetitions} interleaved repetitions.\n"
    )
    table = summary + "\n" + "\n".join(lines) + "\n"
    print(table)
    arguments.output.mkdir(parents=True, exist_ok=True)
    suffix = "-quick" if arguments.quick else ""
    (arguments.output / f"torch_autograd{suffix}.md").write_text(table)


if __name__ == "__main__":
    main()
