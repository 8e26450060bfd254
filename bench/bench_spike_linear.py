"""SpikeLinear's selected sums against torch's dense product (nn.Linear) at the input layer's shape,
over input densities: where the sums stop paying (SpikeLinear's `dense_above`).

Each side runs in fresh processes of its own, alternating, on the same random 0/1 input
`[T, B, in]` and weights, at the same torch threads: forward alone, and forward + backward (dL/dW
and dL/db; the input does not require grad, as at a network's input layer). SpikeLinear is forced
onto its sums (`dense_above=1.0`) so that both routes are timed at every density.

    python bench/bench_spike_linear.py            # densities 1-40 %, 1 and 6 threads; bench/results/spike_linear.md
    python bench/bench_spike_linear.py --wide     # one step, and event-camera widths; bench/results/spike_linear_wide.md
    python bench/bench_spike_linear.py --quick    # a small shape, to prove the script works
    ... --threads 1 4                             # the thread counts to run at (default 1 and 6)

`--wide` runs SpikeLinear as it chooses its route (the default `dense_above`), at the shapes where
few rows meet many inputs: one step of the input layer ([B, in] = [128, 700]) and a DVS or event
camera's width (in = 34,816 and 179,920), where the weight is read as torch keeps it instead of
being transposed first.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import results_table  # noqa: E402


def worker(shape: list[int], outputs: int, density: float, threads: int, side: str,
           repetitions: int, dense_above: float = 1.0) -> dict[str, float]:
    import torch

    torch.set_num_threads(threads)
    generator = torch.Generator().manual_seed(1)
    x = (torch.rand(*shape, generator=generator) < density).float()
    torch.manual_seed(0)
    if side == "sums":
        from quorvel_nn.torch import SpikeLinear

        layer: torch.nn.Linear = SpikeLinear(shape[-1], outputs, dense_above=dense_above)
    else:
        layer = torch.nn.Linear(shape[-1], outputs)
    upstream = torch.rand(*shape[:-1], outputs, generator=generator)

    def forward() -> None:
        with torch.no_grad():
            layer(x)

    def both() -> None:
        torch.autograd.grad(layer(x), list(layer.parameters()), upstream)

    result = {}
    for name, run in (("forward", forward), ("both", both)):
        run()
        best = float("inf")
        for _ in range(repetitions):
            started = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - started)
        result[name] = best
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--wide", action="store_true")
    parser.add_argument("--threads", type=int, nargs="+")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        print(json.dumps(worker(**json.loads(arguments.worker))))
        return
    # (shape, outputs, density) of each configuration.
    if arguments.wide:
        from quorvel_nn.torch._spike_linear import DENSE_ABOVE

        configurations = [([128, 700], 256, 0.05), ([128, 34816], 256, 0.02), ([32, 179920], 256, 0.01),
                          ([512, 179920], 256, 0.01), ([32, 179920], 16, 0.01)]
        dense_above, name = DENSE_ABOVE, "spike_linear_wide"
    elif arguments.quick:
        configurations, dense_above, name = [([10, 16, 70], 32, 0.05)], 1.0, "spike_linear"
    else:
        configurations = [([100, 128, 700], 256, d) for d in (0.01, 0.02, 0.05, 0.1, 0.2, 0.4)]
        dense_above, name = 1.0, "spike_linear"
    thread_counts = arguments.threads or ((2,) if arguments.quick else (1, 6))
    rounds, repetitions = (1, 2) if arguments.quick else (2, 5)
    lines = ["| shape -> out | density | threads | nn.Linear fwd (ms) | SpikeLinear fwd (ms) | fwd ratio "
             "| nn.Linear fwd+bwd (ms) | SpikeLinear fwd+bwd (ms) | fwd+bwd ratio |",
             "|---|---|---|---|---|---|---|---|---|"]
    for threads in thread_counts:
        for shape, outputs, density in configurations:
            best: dict[str, dict[str, float]] = {}
            for _ in range(rounds):
                for side in ("dense", "sums"):
                    job = json.dumps(dict(shape=shape, outputs=outputs, density=density, threads=threads, side=side,
                                          repetitions=repetitions, dense_above=dense_above))
                    output = subprocess.run([sys.executable, __file__, "--worker", job], check=True,
                                            capture_output=True, text=True).stdout
                    got = json.loads(output.strip().splitlines()[-1])
                    kept = best.setdefault(side, got)
                    for key, value in got.items():
                        kept[key] = min(kept[key], value)
            dense, sums = best["dense"], best["sums"]
            lines.append(f"| {shape} -> {outputs} | {density:.0%} | {threads} | {dense['forward'] * 1e3:.1f} "
                         f"| {sums['forward'] * 1e3:.1f} | {dense['forward'] / sums['forward']:.2f}x "
                         f"| {dense['both'] * 1e3:.1f} | {sums['both'] * 1e3:.1f} | {dense['both'] / sums['both']:.2f}x |")
            print(lines[-1], flush=True)
    import torch

    from quorvel_nn import _native

    summary = (f"{results_table.measured_on()}, torch {torch.__version__}, quorvel_nn kernel {_native.kernel_name()}; "
               f"SpikeLinear's dense_above {dense_above}; the minimum over {rounds} rounds of fresh processes per "
               f"side, alternating, each the minimum of {repetitions} calls.\n")
    results_table.write_table(arguments.output, name, arguments.quick, summary, lines)


if __name__ == "__main__":
    main()
