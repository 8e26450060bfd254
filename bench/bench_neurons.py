"""The neurons of quorvel_nn.torch against the libraries that define them, each library in a process of
its own: Leaky and Synaptic against snntorch's (called once per step, as its tutorials loop), LIFNode
and IFNode against spikingjelly's multi-step ones, CubaLIF, CubaLI and LSNN against norse's LIF, LI
and LSNN (which loop over the steps themselves), RLeaky against snntorch's RLeaky (its per-step loop).

Both sides of a row run the same neurons on the same time-major [T, B, D] float32 currents (a
fixed noise, its mean set so that 20 % of the (step, neuron) pairs fire, or `--firing`) with the same number of
torch threads (the quorvel layers run their native passes on as many), and give the same spikes
(their hashes are compared; CubaLI's membranes). Leaky: beta 0.9 per neuron and learned, threshold
1.0, the atan surrogate; Synaptic: alpha 0.8, beta 0.9, atan; LIFNode: tau 2.0, the sigmoid
surrogate, spikingjelly's LIFNode(step_mode="m", detach_reset=True); IFNode: the same without tau;
norse's: its default parameters, a threshold of 0.5 for LSNN. The forward runs under torch.no_grad();
forward+backward takes the gradients of the currents (and of Leaky's beta) from fixed gradients of
the layer's first two results (the spikes and the membranes; norse's LIF and LSNN return only their
spikes, so only the spikes there), so that no loss is timed.

Each measurement is a fresh process that builds its side, runs it twice, then `repetitions` times
and reports their minimum and the minor page faults of the last call (the steady state); the sides alternate, round after round, and each
figure is the minimum over the rounds, so that no side runs in memory another side freed. The
floor is np.add of two such arrays into a third, split over as many Python threads, scaled by the
arrays a pass must read and write (MODELS below).

    python bench/bench_neurons.py            # every neuron at [500, 32, 256] and [100, 128, 256], Leaky and
                                             # LIFNode at [500, 128, 1024] too, 1 and 6 threads; bench/results/neurons.md
    python bench/bench_neurons.py --neuron synaptic --neuron lsnn     # some neurons only
    python bench/bench_neurons.py --quick    # a small shape on two threads, each neuron's first reset, to
                                             # prove the script works
    python bench/bench_neurons.py --shape 500,128,1024 --output /tmp/rows   # one shape's rows
    python bench/bench_neurons.py --neuron rleaky --shape 100,128,256 --firing 0.1 --output /tmp/rows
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
from typing import Any
from dataclasses import asdict, dataclass

HERE = pathlib.Path(__file__).resolve().parent

import numpy as np  # noqa: E402

import results_table  # noqa: E402



@dataclass(frozen=True)
class Model:
    name: str  # as the table prints it
    resets: tuple[str, ...]  # the variants measured
    arrays: tuple[int, int]  # (forward, backward) [T, B, D] arrays a pass reads or writes
    gradients: int  # how many of the results (from the first) take a fixed upstream gradient


MODELS = {
    "leaky": Model("Leaky", ("subtract", "zero"), (3, 5), 2),
    "synaptic": Model("Synaptic", ("subtract",), (4, 7), 2),
    "lif_node": Model("LIFNode", ("hard", "soft"), (4, 5), 2),
    "if_node": Model("IFNode", ("hard",), (4, 5), 2),
    "cuba_lif": Model("CubaLIF", ("hard",), (5, 5), 1),
    "cuba_li": Model("CubaLI", ("none",), (3, 4), 1),
    "lsnn": Model("LSNN", ("hard",), (5, 9), 1),
    "rleaky": Model("RLeaky", ("subtract",), (3, 5), 2),
}


@dataclass(frozen=True)
class Case:
    shape: tuple[int, int, int]  # [T, B, D]
    neuron: str  # a key of MODELS
    reset: str  # one of its resets
    threads: int
    firing: float = 0.2  # the fraction of (step, neuron) pairs that fire


def noise(shape: tuple[int, int, int]) -> np.ndarray:
    return np.random.default_rng(0).normal(0.0, 0.3, size=shape).astype(np.float32)


def mean_for_firing(case: Case) -> float:
    """The currents' mean at which the layer fires at the case's rate, bisected on a small batch."""
    import torch

    if case.neuron == "cuba_li":
        return 0.0
    steps, _, features = case.shape
    small = torch.from_numpy(noise((steps, 4, features)))
    layer = quorvel_layer(case, torch)
    low, high = -1.0, 2.0
    with torch.no_grad():
        for _ in range(25):
            mean = (low + high) / 2
            rate = float(layer(small + mean)[0].mean())  # type: ignore[index]
            low, high = (mean, high) if rate < case.firing else (low, mean)
    return (low + high) / 2


def quorvel_layer(case: Case, torch: object) -> Callable[..., object]:
    from quorvel_nn import torch as layers

    features = case.shape[2]
    if case.neuron == "leaky":
        return layers.Leaky(beta=torch.full((features,), 0.9), threshold=1.0, reset=case.reset,  # type: ignore
                            learn_beta=True)
    if case.neuron == "synaptic":
        return layers.Synaptic(0.8, 0.9, threshold=1.0, reset=case.reset)
    if case.neuron == "lif_node":
        return layers.LIFNode(tau=2.0, v_reset=0.0 if case.reset == "hard" else None, surrogate="sigmoid")
    if case.neuron == "if_node":
        return layers.IFNode(v_reset=0.0, surrogate="sigmoid")
    if case.neuron == "cuba_lif":
        return layers.CubaLIF()
    if case.neuron == "cuba_li":
        return layers.CubaLI()
    if case.neuron == "rleaky":
        torch.manual_seed(0)  # type: ignore[attr-defined]
        return layers.RLeaky(beta=0.9, linear_features=features, threshold=1.0, reset=case.reset)
    return layers.LSNN(v_th=0.5)


def snntorch_loop(layer: Any, torch: object) -> Callable[..., object]:
    """snntorch's layer called once per step from zero states, its results stacked to [T, B, D]: spikes,
    then membranes."""

    def run(x: object) -> tuple[object, ...]:
        initial = layer.reset_mem()
        state: tuple[object, ...] = initial if isinstance(initial, tuple) else (initial,)
        spikes, membranes = [], []
        for step in x:  # type: ignore[attr-defined]
            spike, *state = layer(step, *state)  # type: ignore[assignment]
            spikes.append(spike)
            membranes.append(state[-1])
        return torch.stack(spikes), torch.stack(membranes)  # type: ignore[attr-defined]

    return run


def library_layer(case: Case, torch: object) -> Callable[..., object]:
    features = case.shape[2]
    if case.neuron == "rleaky":
        import snntorch

        torch.manual_seed(0)  # type: ignore[attr-defined]
        recurrent = snntorch.RLeaky(beta=0.9, linear_features=features, threshold=1.0, reset_mechanism=case.reset)

        def run_recurrent(x: object) -> tuple[object, object]:
            spk, mem = recurrent.init_rleaky()
            spikes, membranes = [], []
            for step in x:  # type: ignore[attr-defined]
                spk, mem = recurrent(step, spk, mem)
                spikes.append(spk)
                membranes.append(mem)
            return torch.stack(spikes), torch.stack(membranes)  # type: ignore[attr-defined]

        return run_recurrent
    if case.neuron in ("leaky", "synaptic"):
        import snntorch

        if case.neuron == "leaky":
            layer = snntorch.Leaky(beta=torch.full((features,), 0.9), threshold=1.0, learn_beta=True,  # type: ignore
                                   reset_mechanism=case.reset)
            run = snntorch_loop(layer, torch)
            run.beta = layer.beta  # type: ignore[attr-defined]
            return run
        return snntorch_loop(snntorch.Synaptic(alpha=0.8, beta=0.9, threshold=1.0, reset_mechanism=case.reset), torch)
    if case.neuron in ("lif_node", "if_node"):
        from spikingjelly.activation_based import neuron, surrogate

        settings = dict(v_reset=0.0 if case.reset == "hard" else None, detach_reset=True, step_mode="m",
                        store_v_seq=True, surrogate_function=surrogate.Sigmoid(alpha=4.0))
        node = neuron.LIFNode(tau=2.0, **settings) if case.neuron == "lif_node" else neuron.IFNode(**settings)

        def run_node(x: object) -> tuple[object, object]:
            node.reset()
            spikes = node(x)
            return spikes, node.v_seq

        return run_node
    import norse.torch as norse

    if case.neuron == "cuba_li":
        integrator = norse.LI()
        return lambda x: (integrator(x)[0],)
    cell = norse.LIF() if case.neuron == "cuba_lif" else norse.LSNN(norse.LSNNParameters(v_th=torch.as_tensor(0.5)))  # type: ignore
    return lambda x: (cell(x)[0],)


def worker(case: Case, side: str, mean: float, repetitions: int) -> dict[str, object]:
    """One side of one case in this process: minima of forward and forward+backward, page faults."""
    import torch

    torch.set_num_threads(case.threads)
    currents = torch.from_numpy(noise(case.shape)) + mean
    layer = quorvel_layer(case, torch) if side == "quorvel" else library_layer(case, torch)
    beta = getattr(layer, "beta", None)
    wanted = [beta] if case.neuron == "leaky" else []
    generator = torch.Generator().manual_seed(1)
    graded = MODELS[case.neuron].gradients
    upstream = [torch.rand(case.shape, generator=generator) for _ in range(graded)]

    def forward() -> object:
        with torch.no_grad():
            return layer(currents)

    def first(results: tuple[object, ...]) -> list[object]:
        # Synaptic returns (spikes, currents, membranes): its membranes are the last.
        if case.neuron == "synaptic" and side == "quorvel":
            return [results[0], results[2]]
        return list(results[:graded])

    def both() -> object:
        x = currents.detach().requires_grad_()
        return torch.autograd.grad(first(layer(x)), [x, *wanted], upstream)

    spikes = forward()[0]  # type: ignore[index]
    digest = hashlib.sha256(spikes.numpy().tobytes()).hexdigest()
    result: dict[str, object] = {"digest": digest, "firing": float(spikes.mean())}
    for name, run, count in (("forward", forward, repetitions), ("both", both, max(2, repetitions // 2))):
        best, faults = float("inf"), 0
        for _ in range(2):  # the result memory fills with the blocks a call's arrays free
            run()
        for _ in range(count):
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            started = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - started)
            faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
        result[name] = best
        result[name + " faults"] = faults  # of the last call, in the steady state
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
    # RLeaky's feedback is not torch's matrix product bit for bit: a membrane within rounding of the
    # threshold may fire on one side only, so its sides are held to the same firing rate instead.
    if case.neuron == "rleaky":
        if abs(float(best["quorvel"]["firing"]) - float(best["library"]["firing"])) > 1e-3:  # type: ignore[arg-type]
            raise AssertionError(f"{case}: the firing rate differs from the library's")
    elif best["quorvel"]["digest"] != best["library"]["digest"]:
        raise AssertionError(f"{case}: the spikes differ from the library's")
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--shape", action="append", help="T,B,D to measure instead of the table's shapes")
    parser.add_argument("--neuron", action="append", choices=sorted(MODELS), help="the neurons to measure (all)")
    parser.add_argument("--firing", type=float, default=Case.firing, help="the fraction of neuron-steps that fire")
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
    shapes = [(20, 4, 16)] if arguments.quick else [(500, 32, 256), (100, 128, 256), (500, 128, 1024)]
    if arguments.shape:
        shapes = [tuple(int(n) for n in shape.split(",")) for shape in arguments.shape]  # type: ignore[misc]
    neurons = arguments.neuron or list(MODELS)
    rounds, repetitions = (1, 2) if arguments.quick else (2, 4)
    # The largest shape for the two neurons whose table it was, unless asked for.
    cases = [Case(shape, neuron, reset, threads, arguments.firing) for shape in shapes for neuron in neurons
             if arguments.shape or shape != (500, 128, 1024) or neuron in ("leaky", "lif_node")
             for reset in (MODELS[neuron].resets[:1] if arguments.quick else MODELS[neuron].resets)
             for threads in ((2,) if arguments.quick else (1, 6))]
    lines = ["| [T, B, D] | neuron | threads | library fwd (ms) | quorvel fwd (ms) | fwd ratio | library fwd+bwd (ms) "
             "| quorvel fwd+bwd (ms) | fwd+bwd ratio | fwd / floor | fwd+bwd / floor | faults per call (fwd, fwd+bwd) |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for case in cases:
        got = measure(case, rounds, repetitions)
        ours, theirs, floor = got["quorvel"], got["library"], got["floor"]
        add = float(floor["np.add"])  # type: ignore[arg-type]
        forward_arrays, backward_arrays = MODELS[case.neuron].arrays
        fwd, both = float(ours["forward"]), float(ours["both"])  # type: ignore[arg-type]
        lines.append(
            f"| {list(case.shape)} | {MODELS[case.neuron].name} {case.reset} | {case.threads} "
            f"| {float(theirs['forward']) * 1e3:.1f} | {fwd * 1e3:.2f} | {float(theirs['forward']) / fwd:.1f}x "  # type: ignore[arg-type]
            f"| {float(theirs['both']) * 1e3:.1f} | {both * 1e3:.2f} | {float(theirs['both']) / both:.1f}x "  # type: ignore[arg-type]
            f"| {fwd / (add * forward_arrays / 3):.2f} | {both / (add * (forward_arrays + backward_arrays) / 3):.2f} "
            f"| {ours['forward faults']}, {ours['both faults']} |")
        print(lines[-1], flush=True)
    import norse
    import snntorch
    import spikingjelly  # noqa: F401
    import torch

    from quorvel_nn import _native

    summary = (
        f"{results_table.measured_on()}, torch {torch.__version__}, snntorch {snntorch.__version__}, spikingjelly "
        f"2.0.0, norse {norse.__version__}, quorvel_nn kernel {_native.kernel_name()}; {arguments.firing:.0%} firing; every figure the minimum over "
        f"{rounds} rounds of fresh processes per side, alternating, each the minimum of {repetitions} (forward) and "
        f"{max(2, repetitions // 2)} (forward+backward) calls; page faults of the last call, after two untimed ones.\n"
    )
    results_table.write_table(arguments.output, "neurons", arguments.quick, summary, lines)


if __name__ == "__main__":
    main()
