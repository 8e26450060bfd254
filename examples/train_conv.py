"""Train a convolutional spiking network on event frames, in the style of snntorch's convolutional
tutorial (tutorial 7, N-MNIST), on data made here in N-MNIST's shape.

The data: each of ten classes is a glyph (three random strokes, two pixels wide, on a 14 x 14 canvas); a sample moves
its glyph, placed at random, along a random triangle of saccades across a 34 x 34 sensor, as
N-MNIST moved its digits in front of an event camera, and records events where the brightness a
pixel sees rises (channel 0) or falls (channel 1) by more than a threshold between steps, plus
random noise events: `[T, N, 2, 34, 34]`, a few percent ones.

The network is the tutorial's, `nn.Sequential(Conv2d(2, 12, 5), MaxPool2d(2), Leaky, Conv2d(12,
32, 5), MaxPool2d(2), Leaky, Flatten, Linear(800, 10), Leaky(output=True))`, every Leaky
`init_hidden=True` with beta 0.5 and snntorch's atan surrogate, trained by Adam on the
cross-entropy of the output spike counts (the class that spikes most is the answer).

    --form loop      the tutorial's own loop over the steps, `spk, mem = net(data[t])` after
                     `utils.reset(net)`: the snntorch script with only its imports changed
    --form sequence  the same layers with `step_mode="m"` and the others in `ForEachStep`, called
                     once on the whole `[T, B, 2, 34, 34]` (the fast way; the same spikes,
                     the membranes within torch's rounding of products over T * B rows)

    python examples/train_conv.py [--epochs N] [--form loop|sequence] [--threads N]
"""

from __future__ import annotations

import argparse
import time
from typing import Any, Literal

import numpy as np
import torch
from torch import Tensor, nn

from quorvel_nn.torch import ForEachStep, Leaky, utils

CLASSES, SIZE, GLYPH = 10, 34, 14


def glyphs(rng: np.random.Generator) -> np.ndarray:
    """One glyph per class, `(CLASSES, GLYPH, GLYPH)` in [0, 1]: three strokes, two pixels wide,
    between random points."""
    images = np.zeros((CLASSES, GLYPH, GLYPH), np.float32)
    along = np.linspace(0.0, 1.0, 4 * GLYPH)
    for image in images:
        for _ in range(3):
            start, end = rng.uniform(1, GLYPH - 2, size=(2, 2))
            points = np.round(start + along[:, None] * (end - start)).astype(int)
            image[points[:, 0], points[:, 1]] = image[points[:, 0] + 1, points[:, 1] + 1] = 1.0
    return images


def event_frames(samples_per_class: int, steps: int, seed: int) -> tuple[Tensor, Tensor]:
    """Events `[T, N, 2, 34, 34]` (float32 0/1) and labels `[N]`, shuffled."""
    rng = np.random.default_rng(seed)
    shapes = glyphs(rng)
    labels = rng.permutation(np.repeat(np.arange(CLASSES), samples_per_class))
    events = np.zeros((steps + 1, labels.size, 2, SIZE, SIZE), np.float32)
    room = SIZE - GLYPH
    for n, label in enumerate(labels):
        corners = rng.uniform(0, room, size=(3, 2))  # the saccades' triangle, one leg per third
        legs = np.concatenate([corners, corners[:1]])
        where = np.linspace(0, 3, steps + 1)
        leg = np.minimum(where.astype(int), 2)
        path = legs[leg] + (where - leg)[:, None] * (legs[leg + 1] - legs[leg])
        frames = np.zeros((steps + 1, SIZE, SIZE), np.float32)
        for t, (row, column) in enumerate(np.round(path).astype(int)):
            frames[t, row:row + GLYPH, column:column + GLYPH] = shapes[label]
        change = np.diff(frames, axis=0, prepend=frames[:1])
        events[:, n, 0] = change > 0.5
        events[:, n, 1] = change < -0.5
    events = np.maximum(events, (rng.uniform(size=events.shape) < 0.002).astype(np.float32))
    return torch.from_numpy(events[1:]), torch.from_numpy(labels)


def network(step_mode: Literal["s", "m"]) -> nn.Sequential:
    """The tutorial's network; with `step_mode="m"` its one-step modules each run over all steps."""
    def each(module: nn.Module) -> nn.Module:
        return ForEachStep(module) if step_mode == "m" else module

    def leaky(output: bool = False) -> Leaky:
        return Leaky(beta=0.5, surrogate="atan", init_hidden=True, output=output, step_mode=step_mode)

    return nn.Sequential(each(nn.Conv2d(2, 12, 5)), each(nn.MaxPool2d(2)), leaky(),
                         each(nn.Conv2d(12, 32, 5)), each(nn.MaxPool2d(2)), leaky(),
                         each(nn.Flatten()), each(nn.Linear(32 * 5 * 5, CLASSES)), leaky(output=True))


def output_spikes(net: nn.Sequential, x: Tensor, form: str) -> Tensor:
    """The output layer's spikes `[T, B, CLASSES]`."""
    if form == "sequence":
        spikes, _ = net(x)
        return spikes  # type: ignore[no-any-return]
    utils.reset(net)
    recorded = []
    for step in x:
        spike, _ = net(step)
        recorded.append(spike)
    return torch.stack(recorded)


def train(net: nn.Sequential, form: str, data: tuple[Tensor, Tensor, Tensor, Tensor], epochs: int, batch: int,
          learning_rate: float, report: Any = print) -> tuple[float, float]:
    """Trains and evaluates each epoch; the mean epoch time (s, from the second epoch on) and the
    final test accuracy."""
    x_train, y_train, x_test, y_test = data
    optimiser = torch.optim.Adam(net.parameters(), lr=learning_rate)
    generator = torch.Generator().manual_seed(0)
    times, accuracy = [], 0.0
    for epoch in range(1, epochs + 1):
        started, total = time.perf_counter(), 0.0
        order = torch.randperm(y_train.numel(), generator=generator)
        net.train()
        for first in range(0, order.numel(), batch):
            chosen = order[first:first + batch]
            optimiser.zero_grad()
            counts = output_spikes(net, x_train[:, chosen], form).sum(0)
            loss = nn.functional.cross_entropy(counts, y_train[chosen])
            torch.autograd.backward(loss)
            optimiser.step()
            total += float(loss.detach()) * chosen.numel()
        times.append(time.perf_counter() - started)
        net.eval()
        with torch.no_grad():
            counts = torch.cat([output_spikes(net, x_test[:, first:first + 256], form).sum(0)
                                for first in range(0, y_test.numel(), 256)])
            accuracy = float((counts.argmax(1) == y_test).float().mean())
        report(f"epoch {epoch:3d}  loss {total / order.numel():.3f}  test accuracy {accuracy:.3f}  {times[-1]:.2f} s")
    return float(np.mean(times[1:] if len(times) > 1 else times)), accuracy


def main(argv: list[str] | None = None) -> dict[str, float]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=6)
    parser.add_argument("--samples", type=int, default=100, help="samples per class (80 % train, 20 % test)")
    parser.add_argument("--steps", type=int, default=25)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--learning-rate", type=float, default=5e-3)
    parser.add_argument("--form", choices=("loop", "sequence"), default="sequence")
    parser.add_argument("--threads", type=int, default=None, help="torch's and the passes' threads")
    parser.add_argument("--seed", type=int, default=0)
    arguments = parser.parse_args(argv)
    if arguments.threads:
        torch.set_num_threads(arguments.threads)
    events, labels = event_frames(arguments.samples, arguments.steps, arguments.seed)
    split = int(0.8 * labels.numel())
    data = (events[:, :split], labels[:split], events[:, split:], labels[split:])
    print(f"{labels.numel()} samples of {arguments.steps} event frames 2 x {SIZE} x {SIZE}, "
          f"{float(events.mean()):.1%} ones; {CLASSES} classes")
    torch.manual_seed(arguments.seed)
    net = network("m" if arguments.form == "sequence" else "s")
    seconds, accuracy = train(net, arguments.form, data, arguments.epochs, arguments.batch, arguments.learning_rate)
    print(f"test accuracy {accuracy:.3f}, {seconds:.2f} s per epoch ({arguments.form})")
    return {"accuracy": accuracy, "epoch seconds": seconds}


if __name__ == "__main__":
    main()
