"""Time per training epoch of the digits network (examples/train_digits.py): its NumPy recipe, the
same network through quorvel_nn.torch, and the same network in snntorch, one thread each.

All three start from the same initial values and take the same batches in the same order: 128
leaky integrate-and-fire neurons with the example's reset (subtract: snntorch's `Leaky` default)
over T = 16 steps, a leaky readout, softmax cross-entropy, AdamW. The hidden decays are learned per
neuron; the recipe learns them through a logit, the torch layers learn beta itself, clamped to
[0, 1], as snntorch's `learn_beta` does. Each `Leaky` (mem = beta * mem + x) is fed (1 - beta) * x,
as the example feeds its neurons (the hidden layer's snntorch `Leaky` and `quorvel_nn.torch.Leaky`,
snntorch's readout `Leaky` with no reset against the scan). An epoch here is the training loop alone (forward, backward,
optimiser step over every batch); each figure is the fastest of the epochs run, taken in turn.

    python bench/bench_digits.py            # 5 epochs each; writes bench/results/digits.md
    python bench/bench_digits.py --quick    # 1 epoch each, to prove the script works
    python bench/bench_digits.py --reset zero   # another reset; writes bench/results/digits-zero.md
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time
from collections.abc import Callable
from dataclasses import replace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
from torch import Tensor, nn  # noqa: E402

import results_table  # noqa: E402
import train_digits  # noqa: E402
from quorvel_nn.torch import Leaky, scan  # noqa: E402

torch.set_num_threads(1)


def parameters_of(network: train_digits.Network) -> dict[str, nn.Parameter]:
    return {name: nn.Parameter(torch.from_numpy(value.copy())) for name, value in network.parameters().items()}


def torch_optimiser(parameters: dict[str, nn.Parameter], settings: train_digits.Settings) -> torch.optim.AdamW:
    weights = [p for name, p in parameters.items() if name.startswith("weights")]
    others = [p for name, p in parameters.items() if not name.startswith("weights")]
    return torch.optim.AdamW(
        [{"params": weights, "weight_decay": settings.weight_decay}, {"params": others, "weight_decay": 0.0}],
        lr=settings.learning_rate,
    )


def hidden_beta(p: dict[str, nn.Parameter]) -> Tensor:
    return torch.sigmoid(p.pop("hidden_logit")).detach().clone()


def quorvel_model(p: dict[str, nn.Parameter], settings: train_digits.Settings) -> Callable[[Tensor], Tensor]:
    hidden = Leaky(beta=hidden_beta(p), threshold=settings.threshold, reset=settings.reset,
                   surrogate="fast_sigmoid", slope=settings.surrogate_slope, learn_beta=True)
    p["hidden_beta"] = hidden.beta

    def logits(images: Tensor) -> Tensor:
        drive = (images @ p["weights_in"] + p["bias_in"]) * (1 - hidden.beta.clamp(0, 1))
        spikes, _ = hidden(drive[None].expand(settings.steps, len(images), settings.hidden))  # [T, B, H]
        readout_input = (spikes @ p["weights_out"] + p["bias_out"]).transpose(0, 1)  # (B, T, 10)
        return scan(torch.sigmoid(p["output_logit"]), readout_input, 0.0).mean(dim=1)

    return logits


def snntorch_model(p: dict[str, nn.Parameter], settings: train_digits.Settings) -> Callable[[Tensor], Tensor]:
    import snntorch
    from snntorch import surrogate

    hidden = snntorch.Leaky(
        beta=hidden_beta(p), learn_beta=True, threshold=settings.threshold,
        spike_grad=surrogate.fast_sigmoid(slope=settings.surrogate_slope), reset_mechanism=settings.reset,
    )
    output = snntorch.Leaky(beta=torch.sigmoid(p["output_logit"]).detach().clone(), learn_beta=True,
                            reset_mechanism="none")
    p["hidden_beta"], p["output_beta"] = hidden.beta, output.beta
    del p["output_logit"]

    def logits(images: Tensor) -> Tensor:
        drive = (images @ p["weights_in"] + p["bias_in"]) * (1 - hidden.beta.clamp(0, 1))
        mem_hidden, mem_output = hidden.init_leaky(), output.init_leaky()
        readouts = []
        for _ in range(settings.steps):
            spikes, mem_hidden = hidden(drive, mem_hidden)
            readout_input = (spikes @ p["weights_out"] + p["bias_out"]) * (1 - output.beta.clamp(0, 1))
            _, mem_output = output(readout_input, mem_output)
            readouts.append(mem_output)
        return torch.stack(readouts, dim=1).mean(dim=1)

    return logits


Epoch = Callable[[np.ndarray], float]


def torch_epoch(logits: Callable[[Tensor], Tensor], optimiser: torch.optim.Optimizer,
                split: train_digits.Split, settings: train_digits.Settings) -> Epoch:
    images, labels = torch.from_numpy(split.images), torch.from_numpy(split.labels)

    def run(order: np.ndarray) -> float:
        started = time.perf_counter()
        for first in range(0, len(order), settings.batch):
            batch = torch.from_numpy(order[first : first + settings.batch])
            loss = nn.functional.cross_entropy(logits(images[batch]), labels[batch])
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
        return time.perf_counter() - started

    return run


def numpy_epoch(network: train_digits.Network, split: train_digits.Split, settings: train_digits.Settings) -> Epoch:
    import quorvel

    optimiser = train_digits.AdamW(
        settings.learning_rate, settings.weight_decay,
        quorvel.DistributedLGC(lr=settings.learning_rate, wd=settings.weight_decay, cache_dir="unused", budget_gb=1),
    )

    def run(order: np.ndarray) -> float:
        started = time.perf_counter()
        for first in range(0, len(order), settings.batch):
            batch = order[first : first + settings.batch]
            images, labels = split.images[batch], split.labels[batch]
            activity = train_digits.forward(network, images, settings)
            optimiser.step(network, train_digits.backward(network, images, labels, activity, settings))
        return time.perf_counter() - started

    return run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--reset", choices=("subtract", "zero", "none"), default=train_digits.Settings.reset)
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    arguments = parser.parse_args()
    epochs = 1 if arguments.quick else 5
    settings = replace(train_digits.Settings(), subset=96 if arguments.quick else None, reset=arguments.reset)
    rng = np.random.default_rng(settings.seed)
    train_split, _, _ = train_digits.load_splits(settings.seed)
    if settings.subset is not None:
        train_split = train_digits.Split(train_split.images[: settings.subset], train_split.labels[: settings.subset])
    network = train_digits.make_network(settings, rng)

    through_layers = parameters_of(network)
    quorvel_logits = quorvel_model(through_layers, settings)
    in_snntorch = parameters_of(network)
    snntorch_logits = snntorch_model(in_snntorch, settings)
    runners: dict[str, Epoch] = {
        "quorvel, NumPy recipe": numpy_epoch(network.copy(), train_split, settings),
        "quorvel_nn.torch": torch_epoch(quorvel_logits, torch_optimiser(through_layers, settings), train_split,
                                        settings),
        "snntorch": torch_epoch(snntorch_logits, torch_optimiser(in_snntorch, settings), train_split, settings),
    }
    best = {name: float("inf") for name in runners}
    for _ in range(epochs):
        order = rng.permutation(len(train_split.labels))
        for name, run in runners.items():
            best[name] = min(best[name], run(order))
    lines = ["| recipe | seconds per epoch | snntorch / recipe |", "|---|---|---|"]
    for name, seconds in best.items():
        lines.append(f"| {name} | {seconds:.3f} | {best['snntorch'] / seconds:.1f}x |")
    import snntorch

    summary = (
        f"{results_table.measured_on()}, NumPy {np.__version__}, torch {torch.__version__} on 1 thread, "
        f"snntorch {snntorch.__version__}; {len(train_split.labels)} training images in batches of "
        f"{settings.batch}, T = {settings.steps}, {settings.hidden} hidden, reset {settings.reset}; fastest of {epochs} epoch(s) each.\n"
    )
    name = "digits" + ("" if arguments.reset == train_digits.Settings.reset else f"-{arguments.reset}")
    results_table.write_table(arguments.output, name, arguments.quick, summary, lines)

if __name__ == "__main__":
    main()
