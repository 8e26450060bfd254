"""A convolutional SNN's training epoch: snntorch's tutorial network (examples/train_conv.py) in
snntorch, in quorvel_nn (its per-step loop with only the imports changed, and the same layers over
the whole sequence), and the same architecture in spikingjelly with its LIFNode against quorvel_nn's
LIFNode; each side in processes of its own, the same data and initial weights.

    snntorch loop          nn.Sequential(Conv2d, MaxPool2d, Leaky, Conv2d, MaxPool2d, Leaky, Flatten,
                           Linear, Leaky(output=True)), init_hidden=True, beta 0.5, atan; the
                           tutorial's loop `spk, mem = net(data[t])` after `utils.reset(net)`
    quorvel loop           the same script, `Leaky` and `utils` imported from quorvel_nn.torch
    quorvel sequence       the same layers, step_mode="m", the others in ForEachStep: one call on
                           [T, B, 2, 34, 34]
    spikingjelly           layer.Conv2d/MaxPool2d/Flatten/Linear and neuron.LIFNode(tau=2, ATan,
                           detach_reset=True), all step_mode="m" (its fastest form on the CPU,
                           backend "torch"), functional.reset_net
    quorvel LIFNode        the spikingjelly network with quorvel_nn's LIFNode, whole sequence

Every side runs twice, under glibc's malloc as it comes and told to keep the memory it frees
(`MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=...`): a whole sequence's tensors (the first
convolution's output is T * B * 12 * 30 * 30 floats, 69 MB at batch 64) lie above its mmap threshold
(32 MB at most), so each is returned to the system when freed and its pages faulted in again at the
next batch; per-step tensors are small enough to be reused.

An epoch is `--batches` batches of 64 event-frame samples (T = 25, 2 x 34 x 34, examples/train_conv.py's
data); each batch zero_grad, forward, the cross-entropy of the output spike counts, backward,
Adam's step. A figure is the fastest epoch over the rounds (fresh processes, the sides alternating)
and their repetitions.

    python bench/bench_conv.py                 # 1 thread and 4
    python bench/bench_conv.py --threads 1 8   # the thread counts given
    python bench/bench_conv.py --quick         # a small case, to prove the script works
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
sys.path.insert(0, str(HERE.parent / "examples"))

import results_table  # noqa: E402

SIDES = ("snntorch loop", "quorvel loop", "quorvel sequence", "spikingjelly", "quorvel LIFNode")
# glibc's malloc as it comes, and told to keep what it frees (no mmap of its own, no trimming).
ALLOCATORS = {"as it comes": {}, "keeps freed memory": {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": str(1 << 40)}}


@dataclass(frozen=True)
class Case:
    steps: int
    batch: int
    batches: int
    threads: int


def snntorch_network():
    import snntorch
    from snntorch import surrogate
    from torch import nn

    def leaky(**kept: bool):
        return snntorch.Leaky(beta=0.5, spike_grad=surrogate.atan(), init_hidden=True, **kept)

    return nn.Sequential(nn.Conv2d(2, 12, 5), nn.MaxPool2d(2), leaky(), nn.Conv2d(12, 32, 5), nn.MaxPool2d(2),
                         leaky(), nn.Flatten(), nn.Linear(800, 10), leaky(output=True))


def spikingjelly_network(node):
    from spikingjelly.activation_based import layer
    from torch import nn

    return nn.Sequential(layer.Conv2d(2, 12, 5, step_mode="m"), layer.MaxPool2d(2, step_mode="m"), node(),
                         layer.Conv2d(12, 32, 5, step_mode="m"), layer.MaxPool2d(2, step_mode="m"), node(),
                         layer.Flatten(step_mode="m"), layer.Linear(800, 10, step_mode="m"), node())


def counts_of(side: str):
    """The network of `side` and a function of it giving the output spike counts [B, 10] of [T, B, ...]."""
    import torch
    from torch import nn

    import train_conv

    if side == "snntorch loop":
        from snntorch import utils
        net = snntorch_network()
    elif side == "quorvel loop":
        from quorvel_nn.torch import utils  # type: ignore[assignment]
        net = train_conv.network("s")
    elif side == "quorvel sequence":
        net = train_conv.network("m")
        return net, lambda x: net(x)[0].sum(0)
    elif side == "spikingjelly":
        from spikingjelly.activation_based import functional, neuron, surrogate
        net = spikingjelly_network(lambda: neuron.LIFNode(tau=2.0, surrogate_function=surrogate.ATan(),
                                                          detach_reset=True, step_mode="m"))

        def sequence(x: torch.Tensor) -> torch.Tensor:
            functional.reset_net(net)
            return net(x).sum(0)  # type: ignore[no-any-return]
        return net, sequence
    else:
        from quorvel_nn.torch import LIFNode

        class Spikes(nn.Module):  # spikingjelly's LIFNode returns the spikes alone; this one (spikes, v_seq)
            def __init__(self) -> None:
                super().__init__()
                self.node = LIFNode(tau=2.0, surrogate="atan")

            def forward(self, x: torch.Tensor) -> torch.Tensor:
                return self.node(x)[0]  # type: ignore[no-any-return]
        # spikingjelly's layers in step_mode "m" are torch's over the steps folded into the batch: ForEachStep.
        from quorvel_nn.torch import ForEachStep
        net = nn.Sequential(ForEachStep(nn.Conv2d(2, 12, 5)), ForEachStep(nn.MaxPool2d(2)), Spikes(),
                            ForEachStep(nn.Conv2d(12, 32, 5)), ForEachStep(nn.MaxPool2d(2)), Spikes(),
                            ForEachStep(nn.Flatten()), ForEachStep(nn.Linear(800, 10)), Spikes())
        return net, lambda x: net(x).sum(0)

    def loop(x: torch.Tensor) -> torch.Tensor:
        utils.reset(net)
        return torch.stack([net(step)[0] for step in x]).sum(0)
    return net, loop


def worker(case: Case, side: str, repetitions: int) -> float:
    import torch

    import train_conv

    torch.set_num_threads(case.threads)
    events, labels = train_conv.event_frames(max(1, case.batch * case.batches // 10), case.steps, seed=0)
    batches = [(events[:, first:first + case.batch], labels[first:first + case.batch])
               for first in range(0, case.batch * case.batches, case.batch)]
    torch.manual_seed(0)
    net, counts = counts_of(side)
    optimiser = torch.optim.Adam(net.parameters(), lr=5e-3)

    def epoch() -> None:
        for x, y in batches:
            optimiser.zero_grad()
            torch.nn.functional.cross_entropy(counts(x), y).backward()
            optimiser.step()
    x, y = batches[0]
    optimiser.zero_grad()
    torch.nn.functional.cross_entropy(counts(x), y).backward()
    fastest = float("inf")
    for _ in range(repetitions):
        start = time.perf_counter()
        epoch()
        fastest = min(fastest, time.perf_counter() - start)
    return fastest


def measure(case: Case, allocator: str, rounds: int, repetitions: int) -> dict[str, float]:
    best: dict[str, float] = {}
    environment = {**os.environ, **ALLOCATORS[allocator]}
    for _ in range(rounds):
        for side in SIDES:
            job = json.dumps({"case": asdict(case), "side": side, "repetitions": repetitions})
            output = subprocess.run([sys.executable, __file__, "--worker", job], check=True, capture_output=True,
                                    text=True, env=environment).stdout
            best[side] = min(best.get(side, float("inf")), float(output.strip().splitlines()[-1]))
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--batches", type=int, default=4)
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        job = json.loads(arguments.worker)
        print(worker(Case(**job["case"]), job["side"], job["repetitions"]))
        return
    if arguments.quick:
        threads, steps, batch, batches, rounds, repetitions = [1], 4, 10, 1, 1, 1
    else:
        threads, steps, batch, batches, rounds, repetitions = arguments.threads, 25, 64, arguments.batches, 2, 2
    lines = ["| threads | malloc | snntorch loop (s) | quorvel loop (s) | quorvel sequence (s) | spikingjelly (s) "
             "| quorvel LIFNode (s) | snntorch / quorvel loop | snntorch / quorvel sequence "
             "| spikingjelly / quorvel LIFNode |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    allocators = ["as it comes"] if arguments.quick else list(ALLOCATORS)
    for count, allocator in ((count, allocator) for count in threads for allocator in allocators):
        best = measure(Case(steps, batch, batches, count), allocator, rounds, repetitions)
        theirs, loop, sequence, jelly, ours_jelly = (best[side] for side in SIDES)
        lines.append(f"| {count} | {allocator} | {theirs:.2f} | {loop:.2f} | {sequence:.2f} | {jelly:.2f} | {ours_jelly:.2f} "
                     f"| {theirs / loop:.2f}x | {theirs / sequence:.2f}x | {jelly / ours_jelly:.2f}x |")
        print(lines[-1], flush=True)
    from importlib.metadata import version

    import snntorch
    import torch

    from quorvel_nn import _native

    summary = (f"{results_table.measured_on()} ({results_table.cpu_name()}), torch {torch.__version__}, snntorch "
               f"{snntorch.__version__}, spikingjelly {version('spikingjelly')}, quorvel_nn kernel {_native.kernel_name()}; an epoch of {batches} batches of "
               f"{batch}, T = {steps}, 2 x 34 x 34 event frames; the minimum over {rounds} rounds of fresh processes "
               f"per side, alternating, each the minimum of {repetitions} epochs. `python bench/bench_conv.py`.\n")
    results_table.write_table(arguments.output, "conv", arguments.quick, summary, lines)


if __name__ == "__main__":
    main()
