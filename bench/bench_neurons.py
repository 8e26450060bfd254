"""Neurons with a reset from PyTorch, each library in a process of its own: quorvel_nn.torch.Leaky
against snntorch's Leaky, and quorvel_nn.torch.LIFNode against spikingjelly's multi-step LIFNode.

Both sides of a row run the same neurons on the same time-major [T, B, D] float32 currents (a
fixed noise, its mean set so that 20 % of the (step, neuron) pairs fire) with the same number of
torch threads (the quorvel layers run their native passes on as many), and give the same spikes
(their hashes are compared). Leaky: beta 0.9 per neuron and learned, threshold 1.0, the atan
surrogate, snntorch's Leaky called once per step as its tutorials loop; LIFNode: tau 2.0, the
sigmoid surrogate, spikingjelly's LIFNode(step_mode="m", detach_reset=True). The forward runs under
torch.no_grad(); forward+backward takes the gradients of the currents (and of Leaky's beta) from
fixed gradients of the spikes and the membranes, so that no loss is timed.

Each measurement is a fresh process that builds its side, runs it `repetitions` times and reports
its minimum and the minor page faults per call; the sides alternate, round after round, and each
figure is the minimum over the rounds, so that no side runs in memory another side freed. The
floor is np.add of two such arrays into a third, split over as many Python threads, scaled by the
arrays a pass must read and write (Leaky: 3 forward, 5 backward; LIFNode: 4 and 5).

    python bench/bench_neurons.py            # [500, 32 | 128, 256 | 1024], 1 and 6 threads; bench/results/neurons.md
    python bench/bench_neurons.py --quick    # a small shape, to prove the script works
    python bench/bench_neurons.py --shape 500,128,1024 --output /tmp/rows   # one shape's rows
"""

from __future__ import annotations

import argparse
import hashlib
import json
import pathlib
import resource
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass

HERE = pathlib.Path(__file__).resolve().parent

import numpy as np  # noqa: E402

import results_table  # noqa: E402

FIRING = 0.2
ARRAYS = {"leaky": (3, 5), "lif_node": (4, 5)}  # (forward, backward) arrays read or written


@dataclass(frozen=True)
class Case:
    shape: tuple[int, int, int]  # [T, B, D]
    neuron: str  # "leaky" or "lif_node"
    reset: str  # leaky: "subtract" | "zero"; lif_node: "hard" | "soft"
    threads: int


def noise(shape: tuple[int, int, int]) -> np.ndarray:
    return np.random.default_rng(0).normal(0.0, 0.3, size=shape).astype(np.float32)


def mean_for_firing(case: Case) -> float:
    """The currents' mean at which the layer fires at FIRING, bisected on a small batch."""
    import torch

    steps, _, features = case.shape
    small = torch.from_numpy(noise((steps, 4, features)))
    layer = quorvel_layer(case, torch)
    low, high = -1.0, 2.0
    with torch.no_grad():
        for _ in range(25):
            mean = (low + high) / 2
            rate = float(layer(small + mean)[0].mean())
            low, high = (mean, high) if rate < FIRING else (low, mean)
    return (low + high) / 2


def quorvel_layer(case: Case, torch: object) -> Callable[..., object]:
    from quorvel_nn.torch import LIFNode, Leaky

    if case.neuron == "leaky":
        return Leaky(beta=torch.full((case.shape[2],), 0.9), threshold=1.0, reset=case.reset,  # type: ignore
                     learn_beta=True)
    return LIFNode(tau=2.0, v_reset=0.0 if case.reset == "hard" else None, surrogate="sigmoid")


def library_layer(case: Case, torch: object) -> Callable[..., object]:
    if case.neuron == "leaky":
        import snntorch

        layer = snntorch.Leaky(beta=torch.full((case.shape[2],), 0.9), threshold=1.0, learn_beta=True,  # type: ignore
                               reset_mechanism=case.reset)

        def run(x: object) -> tuple[object, object]:
            mem = layer.init_leaky()
            spikes, membranes = [], []
            for step in x:  # type: ignore[attr-defined]
                spike, mem = layer(step, mem)
                spikes.append(spike)
                membranes.append(mem)
            return torch.stack(spikes), torch.stack(membranes)  # type: ignore[attr-defined]

        run.beta = layer.beta  # type: ignore[attr-defined]
        return run
    from spikingjelly.activation_based import neuron, surrogate

    node = neuron.LIFNode(tau=2.0, v_reset=0.0 if case.reset == "hard" else None, detach_reset=True,
                          step_mode="m", store_v_seq=True, surrogate_function=surrogate.Sigmoid(alpha=4.0))

    def run_node(x: object) -> tuple[object, object]:
        node.reset()
        spikes = node(x)
        return spikes, node.v_seq

    return run_node


def worker(case: Case, side: str, mean: float, repetitions: int) -> dict[str, object]:
    """One side of one case in this process: minima of forward and forward+backward, page faults."""
    import torch

    torch.set_num_threads(case.threads)
    currents = torch.from_numpy(noise(case.shape)) + mean
    layer = quorvel_layer(case, torch) if side == "quorvel" else library_layer(case, torch)
    beta = getattr(layer, "beta", None)
    wanted = [beta] if case.neuron == "leaky" else []
    generator = torch.Generator().manual_seed(1)
    w, v = torch.rand(case.shape, generator=generator), torch.rand(case.shape, generator=generator)

    def forward() -> object:
        with torch.no_grad():
            return layer(currents)

    def both() -> object:
        x = currents.detach().requires_grad_()
        spikes, membranes = layer(x)
        return torch.autograd.grad((spikes, membranes), [x, *wanted], (w, v))

    spikes = forward()[0]  # type: ignore[index]
    digest = hashlib.sha256(spikes.numpy().tobytes()).hexdigest()
    result: dict[str, object] = {"digest": digest, "firing": float(spikes.mean())}
    for name, run, count in (("forward", forward, repetitions), ("both", both, max(2, repetitions // 2))):
        best, faults = float("inf"), 0
        for _ in range(count):
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            started = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - started)
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
        result[name] = best
        result[name + " faults"] = faults  # of the last call, once the first has warmed everything up
    return result


def floor_worker(case: Case, repetitions: int) -> dict[str, object]:
    """np.add of two [T, B, D] arrays into a third, the work split over `threads` Python threads."""
    a, b = noise(case.shape), noise(case.shape)
    out = np.empty_like(a)
    slabs = np.array_split(np.arange(case.shape[0]), case.threads)

    def add(rows: np.ndarray) -> None:
        np.add(a[rows[0]:rows[-1] + 1], b[rows[0]:rows[-1] + 1], out=out[rows[0]:rows[-1] + 1])

    best = float("inf")
    for _ in range(repetitions):
        started = time.perf_counter()
        workers = [threading.Thread(target=add, args=(rows,)) for rows in slabs if len(rows)]
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join()
        best = min(best, time.perf_counter() - started)
    return {"np.add": best}


def run_worker(case: Case, side: str, mean: float, repetitions: int) -> dict[str, object]:
    command = [sys.executable, __file__, "--worker", json.dumps({"case": asdict(case), "side": side, "mean": mean,
                                                                   "repetitions": repetitions})]
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


def measure(case: Case, rounds: int, repetitions: int) -> dict[str, dict[str, object]]:
    mean = float(run_worker(case, "mean", 0.0, 1)["mean"])  # type: ignore[arg-type]
    best: dict[str, dict[str, object]] = {}
    sides = ["quorvel", "library", "floor"]
    for round_ in range(rounds):
        for side in sides if round_ % 2 == 0 else sides[::-1]:
            got = run_worker(case, side, mean, repetitions)
            kept = best.setdefault(side, got)
            for key, value in got.items():
                if isinstance(value, float) and "faults" not in key and key != "firing":
                    kept[key] = min(kept[key], value)  # type: ignore[type-var]
    if best["quorvel"]["digest"] != best["library"]["digest"]:
        raise AssertionError(f"{case}: the spikes differ from the library's")
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--shape", action="append", help="T,B,D to measure instead of the table's shapes")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        job = json.loads(arguments.worker)
        job["case"]["shape"] = tuple(job["case"]["shape"])
        case = Case(**job["case"])
        if job["side"] == "mean":
            print(json.dumps({"mean": mean_for_firing(case)}))
        elif job["side"] == "floor":
            print(json.dumps(floor_worker(case, job["repetitions"])))
        else:
            print(json.dumps(worker(case, job["side"], job["mean"], job["repetitions"])))
        return
    shapes = [(20, 4, 16)] if arguments.quick else [(500, 32, 256), (500, 128, 1024)]
    if arguments.shape:
        shapes = [tuple(int(n) for n in shape.split(",")) for shape in arguments.shape]  # type: ignore[misc]
    rounds, repetitions = (1, 2) if arguments.quick else (2, 4)
    cases = [Case(shape, neuron, reset, threads) for shape in shapes
             for neuron, resets in (("leaky", ("subtract", "zero")), ("lif_node", ("hard", "soft")))
             for reset in resets for threads in ((1, 2) if arguments.quick else (1, 6))]
    lines = ["| [T, B, D] | neuron | threads | library fwd (ms) | quorvel fwd (ms) | fwd ratio | library fwd+bwd (ms) "
             "| quorvel fwd+bwd (ms) | fwd+bwd ratio | fwd / floor | fwd+bwd / floor | faults per call (fwd, fwd+bwd) |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    names = {"leaky": "Leaky", "lif_node": "LIFNode"}
    for case in cases:
        got = measure(case, rounds, repetitions)
        ours, theirs, floor = got["quorvel"], got["library"], got["floor"]
        add = float(floor["np.add"])  # type: ignore[arg-type]
        forward_arrays, backward_arrays = ARRAYS[case.neuron]
        fwd, both = float(ours["forward"]), float(ours["both"])  # type: ignore[arg-type]
        lines.append(
            f"| {list(case.shape)} | {names[case.neuron]} {case.reset} | {case.threads} "
            f"| {float(theirs['forward']) * 1e3:.1f} | {fwd * 1e3:.2f} | {float(theirs['forward']) / fwd:.1f}x "  # type: ignore[arg-type]
            f"| {float(theirs['both']) * 1e3:.1f} | {both * 1e3:.2f} | {float(theirs['both']) / both:.1f}x "  # type: ignore[arg-type]
            f"| {fwd / (add * forward_arrays / 3):.2f} | {both / (add * (forward_arrays + backward_arrays) / 3):.2f} "
            f"| {ours['forward faults']}, {ours['both faults']} |")
        print(lines[-1], flush=True)
    import snntorch
    import spikingjelly  # noqa: F401
    import torch

    from quorvel_nn import _native

    summary = (
        f"{results_table.measured_on()}, torch {torch.__version__}, snntorch {snntorch.__version__}, spikingjelly "
        f"2.0.0, quorvel_nn kernel {_native.kernel_name()}; {FIRING:.0%} firing; every figure the minimum over "
        f"{rounds} rounds of fresh processes per side, alternating, each the minimum of {repetitions} (forward) and "
        f"{max(2, repetitions // 2)} (forward+backward) calls; page faults of a call after the first.\n"
    )
    results_table.write_table(arguments.output, "neurons", arguments.quick, summary, lines)


if __name__ == "__main__":
    main()
