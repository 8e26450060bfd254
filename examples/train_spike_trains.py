"""Train a spiking network on spike-train inputs: random manifolds of spike times, in the manner of
Zenke and Vogels (2021, "The remarkable robustness of surrogate gradient learning"), made here.

Each class is a smooth random map from a latent variable u in [0, 1] to one spike time per input
neuron; a sample draws u and fires each of the `--inputs` neurons once, at its time, within T
steps (so 1/T of the input is ones). Classes overlap in time and in neurons; only the pattern of
spike times tells them apart, which is what a spiking network has to learn from.

The network: SpikeLinear(inputs -> hidden) -> Leaky (snntorch's, learned beta) -> SpikeLinear(hidden
-> classes) -> Leaky without reset, a readout whose maximum membrane over time is the logit
(softmax cross-entropy), trained by surrogate gradients (atan) with Adam. SpikeLinear sums the
weight columns its input's ones select, forwards and for the weights' gradient; the neurons run
all T steps in one native pass each way.

`--compare` also trains the same network, from the same weights, in snntorch (nn.Linear and
snntorch.Leaky over the steps, its best form) for the same epochs and prints both epoch times.

    python examples/train_spike_trains.py [--epochs N] [--threads N] [--compare]
"""

from __future__ import annotations

import argparse
import time
from typing import Any, Callable

import numpy as np
import torch
from torch import Tensor, nn

from quorvel_nn.torch import Leaky, SpikeLinear

CLASSES = 10


def spike_time_manifolds(samples_per_class: int, inputs: int, steps: int, jitter: float,
                         seed: int) -> tuple[Tensor, Tensor]:
    """Spikes [T, N, inputs] (each input neuron once per sample) and labels [N]: for class c and
    neuron i the spike time is a random smooth function of u (three Fourier terms), scaled to the
    steps, plus Gaussian jitter of `jitter` steps; u uniform per sample."""
    rng = np.random.default_rng(seed)
    terms = np.arange(1, 4)
    amplitudes = rng.normal(size=(CLASSES, inputs, terms.size)) / terms**2
    phases = rng.uniform(0, 2 * np.pi, size=(CLASSES, inputs, terms.size))
    grid = np.linspace(0, 1, 256)

    def smooth(u: np.ndarray, c: np.ndarray) -> np.ndarray:  # (N,), (N,) -> (N, inputs)
        return np.asarray(np.sum(amplitudes[c] * np.sin(2 * np.pi * terms * u[:, None, None] + phases[c]), axis=-1))

    on_grid = np.sum(amplitudes[:, :, None, :] * np.sin(2 * np.pi * terms * grid[:, None] + phases[:, :, None, :]),
                     axis=-1)  # (classes, inputs, grid)
    low, high = on_grid.min(axis=-1), on_grid.max(axis=-1)
    labels = np.repeat(np.arange(CLASSES), samples_per_class)
    u = rng.uniform(size=labels.size)
    times = (smooth(u, labels) - low[labels]) / (high - low)[labels]
    times = times * (steps - 1) + jitter * rng.normal(size=times.shape)
    steps_fired = np.clip(np.round(times), 0, steps - 1).astype(np.int64)
    spikes = np.zeros((steps, labels.size, inputs), np.float32)
    spikes[steps_fired, np.arange(labels.size)[:, None], np.arange(inputs)[None, :]] = 1.0
    order = rng.permutation(labels.size)
    return torch.from_numpy(spikes[:, order]), torch.from_numpy(labels[order])


class Network(nn.Module):
    def __init__(self, inputs: int, hidden: int) -> None:
        super().__init__()
        self.fc1, self.fc2 = SpikeLinear(inputs, hidden), SpikeLinear(hidden, CLASSES)
        self.hidden = Leaky(beta=torch.full((hidden,), 0.9), learn_beta=True)
        self.readout = Leaky(beta=torch.full((CLASSES,), 0.9), reset="none", learn_beta=True)

    def forward(self, x: Tensor) -> Tensor:
        spikes, _ = self.hidden(self.fc1(x))
        membranes: Tensor = self.readout(self.fc2(spikes))[1]
        return membranes.max(dim=0).values


def snntorch_network(ours: Network) -> Callable[[Tensor], Tensor]:
    """The same network in snntorch, from the same weights: its Leaky looped over the steps."""
    import snntorch

    fc1, fc2 = nn.Linear(ours.fc1.in_features, ours.fc1.out_features), nn.Linear(ours.fc2.in_features, CLASSES)
    fc1.load_state_dict(ours.fc1.state_dict())
    fc2.load_state_dict(ours.fc2.state_dict())
    hidden = snntorch.Leaky(beta=ours.hidden.beta.detach().clone(), learn_beta=True)
    readout = snntorch.Leaky(beta=ours.readout.beta.detach().clone(), learn_beta=True, reset_mechanism="none")

    def run(x: Tensor) -> Tensor:
        current = fc1(x)
        mem, spikes = hidden.reset_mem(), []
        for step in current:
            spike, mem = hidden(step, mem)
            spikes.append(spike)
        drive = fc2(torch.stack(spikes))
        mem, membranes = readout.reset_mem(), []
        for step in drive:
            _, mem = readout(step, mem)
            membranes.append(mem)
        return torch.stack(membranes).max(dim=0).values

    run.parameters = lambda: [*fc1.parameters(), *fc2.parameters(), hidden.beta, readout.beta]  # type: ignore
    return run


def train(model: Callable[[Tensor], Tensor], parameters: list[Tensor], data: tuple[Tensor, Tensor, Tensor, Tensor],
          epochs: int, batch: int, learning_rate: float, report: Callable[[str], None]) -> tuple[float, float]:
    """Trains and evaluates each epoch; the mean epoch time (s) and the final test accuracy."""
    x_train, y_train, x_test, y_test = data
    optimiser = torch.optim.Adam(parameters, lr=learning_rate, fused=True)
    generator = torch.Generator().manual_seed(0)
    times, accuracy = [], 0.0
    for epoch in range(1, epochs + 1):
        started = time.perf_counter()
        order = torch.randperm(y_train.numel(), generator=generator)
        total = 0.0
        for first in range(0, order.numel(), batch):
            chosen = order[first:first + batch]
            optimiser.zero_grad()
            loss = nn.functional.cross_entropy(model(x_train[:, chosen]), y_train[chosen])
            torch.autograd.backward(loss)
            optimiser.step()
            total += float(loss.detach()) * chosen.numel()
        times.append(time.perf_counter() - started)
        with torch.no_grad():
            accuracy = float((model(x_test).argmax(1) == y_test).float().mean())
        report(f"epoch {epoch:3d}  loss {total / order.numel():.3f}  test accuracy {accuracy:.3f}  "
               f"{times[-1]:.2f} s")
    return float(np.mean(times[1:] if len(times) > 1 else times)), accuracy


def main(argv: list[str] | None = None) -> dict[str, Any]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=20)
    parser.add_argument("--samples", type=int, default=200, help="samples per class (80 % train, 20 % test)")
    parser.add_argument("--inputs", type=int, default=50)
    parser.add_argument("--hidden", type=int, default=128)
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--jitter", type=float, default=4.0, help="spike-time noise (steps)")
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--learning-rate", type=float, default=2e-3)
    parser.add_argument("--threads", type=int, default=None, help="torch's and the passes' threads")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--compare", action="store_true", help="also train the same network in snntorch")
    arguments = parser.parse_args(argv)
    if arguments.threads:
        torch.set_num_threads(arguments.threads)
    spikes, labels = spike_time_manifolds(arguments.samples, arguments.inputs, arguments.steps, arguments.jitter,
                                          arguments.seed)
    split = int(0.8 * labels.numel())
    data = (spikes[:, :split], labels[:split], spikes[:, split:], labels[split:])
    torch.manual_seed(arguments.seed)
    network = Network(arguments.inputs, arguments.hidden)
    theirs = snntorch_network(network) if arguments.compare else None
    print(f"{labels.numel()} samples of {arguments.inputs} spike trains, {arguments.steps} steps, "
          f"{float(spikes.mean()):.1%} ones; {CLASSES} classes")
    seconds, accuracy = train(network, list(network.parameters()), data, arguments.epochs, arguments.batch,
                              arguments.learning_rate, print)
    result = {"accuracy": accuracy, "epoch seconds": seconds}
    print(f"quorvel_nn: test accuracy {accuracy:.3f}, {seconds:.2f} s per epoch")
    if theirs is not None:
        their_seconds, their_accuracy = train(theirs, theirs.parameters(), data,  # type: ignore[attr-defined]
                                              arguments.epochs, arguments.batch, arguments.learning_rate,
                                              lambda line: print("snntorch", line))
        print(f"snntorch: test accuracy {their_accuracy:.3f}, {their_seconds:.2f} s per epoch "
              f"({their_seconds / seconds:.1f}x quorvel_nn's)")
        result.update({"snntorch accuracy": their_accuracy, "snntorch epoch seconds": their_seconds})
    return result


if __name__ == "__main__":
    main()
