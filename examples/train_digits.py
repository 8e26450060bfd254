"""Train a spiking network on handwritten digits by surrogate-gradient backpropagation through time.

The data are scikit-learn's bundled 8x8 digits (1,797 images, 10 classes; no
download). Each image drives, for T steps, a constant current into a layer of
leaky integrate-and-fire neurons that reset after each spike:

    v[t] = beta * v[t-1] + (1 - beta) * (x @ W1 + b1) - s[t-1] * threshold   subtract reset
    s[t] = spike(v[t] - threshold)                              Heaviside, fast-sigmoid surrogate
    o[t] = gamma * o[t-1] + (1 - gamma) * (s[t] @ W2 + b2)      leaky, non-spiking readout: a scan
    logits = mean over t of o[t]                                softmax cross-entropy

The hidden neurons are snntorch's `Leaky` (mem = beta * mem + input - reset * threshold) fed
(1 - beta) times their drive, so that a membrane settles at its drive: a neuron fires when its
drive exceeds the threshold, at a rate that grows with the excess, instead of at every step.

`quorvel_nn.lif` runs the hidden neurons over all T steps in one native call
(`--reset zero` resets them to zero instead, `--reset none` not at all), and
`quorvel_nn.lif_backward` gives their gradients with each step's reset held
constant, as snntorch holds it. The readout is a gated linear recurrence, so one
call of `fast_associative_scan` computes it for every step, and
`quorvel_nn.scan_backward` its gradients. The per-neuron decays beta and gamma
are learned.

Around the training loop the other two classes do what a training loop asks of
them: `DistributedLGC` holds the optimiser's settings and takes the per-layer
offload and prefetch requests (which have no effect), and `RebirthCoordinator`
counts the hidden neurons that stayed silent over an epoch and were
reinitialised.

The data are split once with a fixed seed into train (60 %), validation (20 %)
and test (20 %). The settings below (from `--sweep`, a grid over hidden size,
steps and learning rate) and the epoch whose parameters are kept were chosen on
the validation split only; the test split is evaluated once, at the end.

    python examples/train_digits.py [--epochs N] [--reset subtract|zero|none] [--plot FILE.png] [--sweep]
"""

from __future__ import annotations

import argparse
import pathlib
import tempfile
import time
from dataclasses import dataclass, field, replace

import numpy as np
from numpy.typing import NDArray

import quorvel
import quorvel_nn
from quorvel_nn.numpy_lif import LifReset

FloatArray = NDArray[np.float32]
IntArray = NDArray[np.int64]

HIDDEN_LAYER, OUTPUT_LAYER = 0, 1
# The layer, as DistributedLGC and RebirthCoordinator number them, that owns each parameter.
LAYER_OF = {
    "weights_in": HIDDEN_LAYER,
    "bias_in": HIDDEN_LAYER,
    "hidden_logit": HIDDEN_LAYER,
    "weights_out": OUTPUT_LAYER,
    "bias_out": OUTPUT_LAYER,
    "output_logit": OUTPUT_LAYER,
}


@dataclass(frozen=True)
class Settings:
    steps: int = 16
    hidden: int = 128
    epochs: int = 40
    batch: int = 32
    learning_rate: float = 1e-2
    weight_decay: float = 1e-4
    threshold: float = 1.0
    surrogate_slope: float = 5.0
    hidden_decay: float = 0.8
    reset: LifReset = "subtract"  # of the hidden neurons after a spike: "subtract", "zero" or "none"
    output_decay: float = 0.8
    seed: int = 0
    subset: int | None = None  # train on the first N training images only (for quick checks)


@dataclass
class Split:
    images: FloatArray  # (N, 64), pixel intensities in [0, 1]
    labels: IntArray  # (N,)


def load_splits(seed: int) -> tuple[Split, Split, Split]:
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = (digits.data / 16.0).astype(np.float32)
    labels = digits.target.astype(np.int64)
    order = np.random.default_rng(seed).permutation(len(labels))
    train_end, validation_end = int(0.6 * len(order)), int(0.8 * len(order))
    parts = np.split(order, [train_end, validation_end])
    train, validation, test = (Split(images[p], labels[p]) for p in parts)
    return train, validation, test


def sigmoid(x: FloatArray) -> FloatArray:
    return np.asarray(1 / (1 + np.exp(-x)), dtype=np.float32)


def logit(p: float) -> float:
    return float(np.log(p / (1 - p)))


@dataclass
class Network:
    weights_in: FloatArray  # (64, H)
    bias_in: FloatArray  # (H,)
    hidden_logit: FloatArray  # (H,), hidden decay beta = sigmoid(hidden_logit)
    weights_out: FloatArray  # (H, 10)
    bias_out: FloatArray  # (10,)
    output_logit: FloatArray  # (10,), readout decay gamma = sigmoid(output_logit)

    def parameters(self) -> dict[str, FloatArray]:
        return {name: getattr(self, name) for name in LAYER_OF}

    def copy(self) -> Network:
        return Network(**{name: value.copy() for name, value in self.parameters().items()})


def fresh_input_weights(count: int, rng: np.random.Generator) -> FloatArray:
    return np.asarray(rng.standard_normal((64, count)) * np.sqrt(2.0 / 64), dtype=np.float32)


def make_network(settings: Settings, rng: np.random.Generator) -> Network:
    hidden = settings.hidden
    return Network(
        weights_in=fresh_input_weights(hidden, rng),
        bias_in=np.full(hidden, 0.5, np.float32),
        hidden_logit=np.full(hidden, logit(settings.hidden_decay), np.float32),
        weights_out=(rng.standard_normal((hidden, 10)) / np.sqrt(hidden)).astype(np.float32),
        bias_out=np.zeros(10, np.float32),
        output_logit=np.full(10, logit(settings.output_decay), np.float32),
    )


@dataclass
class Activity:
    """What a forward pass leaves for the backward pass and the plots."""

    drive: FloatArray  # (N, H): x @ W1 + b1
    current: FloatArray  # (N, T, H), a zero-stride view of (1 - beta) * drive
    hidden: quorvel_nn.LifStates  # membranes and spikes, (N, T, H) each
    readout_input: FloatArray  # (N, T, 10)
    readout: FloatArray  # (N, T, 10)
    logits: FloatArray  # (N, 10)


def forward(network: Network, images: FloatArray, settings: Settings) -> Activity:
    count, steps = len(images), settings.steps
    drive = images @ network.weights_in + network.bias_in
    hidden_decay = sigmoid(network.hidden_logit)
    # The same current at every step: broadcast, so the LIF pass reads it in place.
    current = np.broadcast_to(((1 - hidden_decay) * drive)[:, None, :], (count, steps, settings.hidden))
    hidden = quorvel_nn.lif(current, hidden_decay, settings.threshold, 0.0, settings.reset)
    readout_input = hidden.spikes @ network.weights_out + network.bias_out
    readout = quorvel_nn.scan(sigmoid(network.output_logit), readout_input, 0.0)
    return Activity(drive, current, hidden, readout_input, readout, readout.mean(axis=1))


def softmax(logits: FloatArray) -> FloatArray:
    shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
    return np.asarray(shifted / shifted.sum(axis=1, keepdims=True), dtype=np.float32)


def cross_entropy(logits: FloatArray, labels: IntArray) -> float:
    probabilities = softmax(logits)
    return float(-np.mean(np.log(probabilities[np.arange(len(labels)), labels] + 1e-12)))


def backward(network: Network, images: FloatArray, labels: IntArray, activity: Activity, settings: Settings) -> dict[str, FloatArray]:
    count, steps = len(images), settings.steps
    grad_logits = softmax(activity.logits)
    grad_logits[np.arange(count), labels] -= 1
    grad_logits /= count
    # logits are the mean over t: every step receives 1/T of the gradient (a zero-stride view).
    grad_readout = np.broadcast_to(grad_logits[:, None, :] / steps, activity.readout.shape)
    output_decay = sigmoid(network.output_logit)
    readout = quorvel_nn.scan_backward(output_decay, activity.readout_input, 0.0, activity.readout, grad_readout)

    flat_spikes = activity.hidden.spikes.reshape(-1, settings.hidden)
    flat_grad_input = readout.inputs.reshape(-1, 10)
    hidden_decay = sigmoid(network.hidden_logit)
    hidden = quorvel_nn.lif_backward(activity.hidden, hidden_decay, settings.threshold, 0.0, settings.reset,
                                     grad_spikes=readout.inputs @ network.weights_out.T,
                                     surrogate="fast_sigmoid", surrogate_parameter=settings.surrogate_slope)
    grad_current = hidden.currents.sum(axis=1)  # the current was the same at every step
    grad_drive = (1 - hidden_decay) * grad_current
    grad_hidden_decay = hidden.decay - (grad_current * activity.drive).sum(axis=0)
    return {
        "weights_in": images.T @ grad_drive,
        "bias_in": grad_drive.sum(axis=0),
        "hidden_logit": grad_hidden_decay * hidden_decay * (1 - hidden_decay),
        "weights_out": flat_spikes.T @ flat_grad_input,
        "bias_out": flat_grad_input.sum(axis=0),
        "output_logit": readout.gate * output_decay * (1 - output_decay),
    }


@dataclass
class AdamW:
    """Adam with decoupled weight decay; its settings are the ones DistributedLGC was given."""

    learning_rate: float
    weight_decay: float
    state: quorvel.DistributedLGC
    beta1: float = 0.9
    beta2: float = 0.999
    moments: dict[str, tuple[FloatArray, FloatArray]] = field(default_factory=dict)
    step_count: int = 0

    def step(self, network: Network, gradients: dict[str, FloatArray]) -> None:
        self.step_count += 1
        correction1 = 1 - self.beta1**self.step_count
        correction2 = 1 - self.beta2**self.step_count
        parameters = network.parameters()
        for layer in (HIDDEN_LAYER, OUTPUT_LAYER):
            self.state.prefetch_state_from_ssd(layer)
            for name in (n for n, owner in LAYER_OF.items() if owner == layer):
                value, gradient = parameters[name], gradients[name]
                first, second = self.moments.get(name, (np.zeros_like(value), np.zeros_like(value)))
                first = self.beta1 * first + (1 - self.beta1) * gradient
                second = self.beta2 * second + (1 - self.beta2) * gradient * gradient
                self.moments[name] = (first, second)
                if name.startswith("weights"):
                    value *= np.float32(1 - self.learning_rate * self.weight_decay)
                update = self.learning_rate * (first / correction1) / (np.sqrt(second / correction2) + 1e-8)
                value -= update.astype(np.float32)
            self.state.offload_state_to_ssd(layer)

    def forget(self, name: str, columns: IntArray) -> None:
        """Drops the moments of reinitialised neurons, so that they start afresh."""
        if name in self.moments:
            for moment in self.moments[name]:
                moment[..., columns] = 0


def rebirth_silent_neurons(
    network: Network, spike_counts: FloatArray, coordinator: quorvel.RebirthCoordinator,
    optimiser: AdamW, rng: np.random.Generator,
) -> int:
    silent = np.flatnonzero(spike_counts == 0)
    coordinator.broadcast_rebirth(HIDDEN_LAYER, silent)
    if silent.size:
        network.weights_in[:, silent] = fresh_input_weights(silent.size, rng)
        network.bias_in[silent] = 0.5
        for name in ("weights_in", "bias_in"):
            optimiser.forget(name, silent)
    return int(silent.size)


def accuracy(network: Network, split: Split, settings: Settings) -> float:
    predictions = forward(network, split.images, settings).logits.argmax(axis=1)
    return float(np.mean(predictions == split.labels))


@dataclass
class EpochRecord:
    loss: float
    train_accuracy: float
    validation_accuracy: float
    seconds: float
    reborn: int


@dataclass
class Outcome:
    network: Network  # the parameters of the epoch with the best validation accuracy
    best_epoch: int
    history: list[EpochRecord]
    test_accuracy: float
    training_seconds: float
    total_reborn: int


def train(settings: Settings, report: bool = True) -> Outcome:
    rng = np.random.default_rng(settings.seed)
    train_split, validation, test = load_splits(settings.seed)
    if settings.subset is not None:
        train_split = Split(train_split.images[: settings.subset], train_split.labels[: settings.subset])
    network = make_network(settings, rng)
    coordinator = quorvel.RebirthCoordinator()
    optimiser = AdamW(
        settings.learning_rate,
        settings.weight_decay,
        quorvel.DistributedLGC(
            lr=settings.learning_rate,
            wd=settings.weight_decay,
            cache_dir=str(pathlib.Path(tempfile.gettempdir()) / "quorvel-digits-state"),
            budget_gb=1,
        ),
    )
    history: list[EpochRecord] = []
    best, best_epoch, best_accuracy = network.copy(), 0, -1.0
    training_seconds = 0.0
    for epoch in range(1, settings.epochs + 1):
        started = time.perf_counter()
        order = rng.permutation(len(train_split.labels))
        losses, spike_counts = [], np.zeros(settings.hidden, np.float32)
        for first in range(0, len(order), settings.batch):
            batch = order[first : first + settings.batch]
            images, labels = train_split.images[batch], train_split.labels[batch]
            activity = forward(network, images, settings)
            losses.append(cross_entropy(activity.logits, labels) * len(batch))
            spike_counts += activity.hidden.spikes.sum(axis=(0, 1))
            optimiser.step(network, backward(network, images, labels, activity, settings))
        reborn = rebirth_silent_neurons(network, spike_counts, coordinator, optimiser, rng)
        seconds = time.perf_counter() - started
        training_seconds += seconds
        record = EpochRecord(
            loss=sum(losses) / len(order),
            train_accuracy=accuracy(network, train_split, settings),
            validation_accuracy=accuracy(network, validation, settings),
            seconds=seconds,
            reborn=reborn,
        )
        history.append(record)
        if record.validation_accuracy > best_accuracy:
            best, best_epoch, best_accuracy = network.copy(), epoch, record.validation_accuracy
        if report:
            print(
                f"epoch {epoch:2d}  loss {record.loss:.4f}  train {record.train_accuracy:.3f}  "
                f"validation {record.validation_accuracy:.3f}  {record.seconds:.2f} s  reborn {record.reborn}"
            )
    return Outcome(
        network=best,
        best_epoch=best_epoch,
        history=history,
        test_accuracy=accuracy(best, test, settings),
        training_seconds=training_seconds,
        total_reborn=coordinator.get_total_rebirths(HIDDEN_LAYER),
    )


def plot(outcome: Outcome, settings: Settings, path: pathlib.Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    _, _, test = load_splits(settings.seed)
    image, label = test.images[:1], int(test.labels[0])
    activity = forward(outcome.network, image, settings)
    epochs = np.arange(1, len(outcome.history) + 1)
    figure, ((losses, accuracies), (membranes, raster)) = plt.subplots(2, 2, figsize=(12, 8))
    losses.plot(epochs, [r.loss for r in outcome.history], color="tab:red")
    losses.set(xlabel="epoch", ylabel="training loss (cross-entropy)", title="Loss")
    accuracies.plot(epochs, [r.train_accuracy for r in outcome.history], label="train")
    accuracies.plot(epochs, [r.validation_accuracy for r in outcome.history], label="validation")
    accuracies.axvline(outcome.best_epoch, color="gray", linestyle=":", label=f"kept (epoch {outcome.best_epoch})")
    accuracies.set(xlabel="epoch", ylabel="accuracy", title=f"Accuracy (test {outcome.test_accuracy:.3f})")
    accuracies.legend(loc="lower right")
    membrane, spikes = activity.hidden.membranes[0], activity.hidden.spikes[0]
    counts = spikes.sum(axis=0)
    shown = np.argsort(counts)[:: -max(1, settings.hidden // 5)][:5]
    for neuron in shown:
        membranes.plot(membrane[:, neuron], marker=".", label=f"neuron {neuron}")
    membranes.axhline(settings.threshold, color="black", linestyle="--", label="threshold")
    membranes.set(xlabel="time step", ylabel="membrane potential", title=f"Hidden membranes, one test digit ({label})")
    membranes.legend(loc="lower right", fontsize="small")
    times, neurons = np.nonzero(spikes)
    raster.scatter(times, neurons, s=6, marker="|", color="black")
    raster.set(xlabel="time step", ylabel="hidden neuron", title=f"Hidden spikes for the same digit ({label})",
               xlim=(-0.5, settings.steps - 0.5), ylim=(-0.5, settings.hidden - 0.5))
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
    return True


def sweep() -> None:
    """The search that chose the defaults: best validation accuracy per setting (test split untouched)."""
    for hidden in (64, 128, 256):
        for steps in (8, 16, 32):
            for learning_rate in (1e-3, 3e-3, 1e-2):
                settings = replace(Settings(), hidden=hidden, steps=steps, learning_rate=learning_rate)
                history = train(settings, report=False).history
                best = max(record.validation_accuracy for record in history)
                print(f"hidden {hidden:3d}  steps {steps:2d}  learning rate {learning_rate:g}:  validation {best:.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=Settings.epochs)
    parser.add_argument("--seed", type=int, default=Settings.seed)
    parser.add_argument("--reset", choices=quorvel_nn.numpy_lif.RESETS, default=Settings.reset,
                        help="what the hidden neurons do after a spike")
    parser.add_argument("--plot", type=pathlib.Path, default=pathlib.Path("train_digits.png"))
    parser.add_argument("--sweep", action="store_true", help="rerun the validation search behind the defaults")
    arguments = parser.parse_args()
    if arguments.sweep:
        sweep()
        return
    settings = replace(Settings(), epochs=arguments.epochs, seed=arguments.seed, reset=arguments.reset)
    outcome = train(settings)
    print(
        f"trained {len(outcome.history)} epochs in {outcome.training_seconds:.1f} s; kept epoch {outcome.best_epoch} "
        f"(validation {outcome.history[outcome.best_epoch - 1].validation_accuracy:.3f}); "
        f"{outcome.total_reborn} hidden neurons reborn in all"
    )
    if plot(outcome, settings, arguments.plot):
        print(f"curves, membranes and spikes written to {arguments.plot}")
    print(f"test accuracy {outcome.test_accuracy:.3f}")


if __name__ == "__main__":
    main()
