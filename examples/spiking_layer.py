"""Train a small two-layer spiking network with leaky integrate-and-fire neurons.

Membrane potentials follow v[t] = beta * v[t-1] + (1 - beta) * I[t], which is
exactly the gated recurrence of `quorvel.fast_associative_scan`: the decay beta
is the gate and the input current is `u_seq`. A reverse scan over the spikes
gives each step a discounted view of the activity still to come, the
eligibility trace that drives the weight update. Neurons that never fire are
reported to a per-layer `RebirthCoordinator` and re-initialised.

Run: python examples/spiking_layer.py [--steps N] [--plot FILE.png]
"""

from __future__ import annotations

import argparse
import pathlib
import tempfile
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

import quorvel

FloatArray = NDArray[np.float32]


@dataclass(frozen=True)
class RunSettings:
    batch: int = 16
    steps: int = 200
    inputs: int = 64
    hidden: int = 128
    outputs: int = 10
    learning_rate: float = 0.05
    weight_decay: float = 1e-4
    state_budget_gb: int = 2
    cache_dir: pathlib.Path = field(default_factory=lambda: pathlib.Path(tempfile.gettempdir()) / "snn-state")
    epochs: int = 5
    target_rate: float = 0.08
    seed: int = 0


@dataclass
class LifLayer:
    layer_id: int
    weights: FloatArray
    decay: FloatArray  # one membrane decay per neuron, exp(-dt / tau)
    threshold: float = 0.1

    def forward(self, spikes_in: FloatArray) -> tuple[FloatArray, FloatArray]:
        """Membrane potentials and output spikes for (batch, steps, inputs) spikes."""
        current = np.matmul(spikes_in, self.weights).astype(np.float32)
        batch, steps, neurons = current.shape
        # The decay is the same at every step: a zero-stride view, read in place.
        gate = np.broadcast_to(self.decay, (batch, steps, neurons))
        rest = np.zeros((batch, neurons), dtype=np.float32)
        membrane = quorvel.fast_associative_scan(gate, current, rest)
        spikes = (membrane > self.threshold).astype(np.float32)
        return membrane, spikes


def eligibility_trace(spikes: FloatArray, decay: float) -> FloatArray:
    """Discounted future activity: e[t] = decay * e[t+1] + (1 - decay) * s[t]."""
    batch, _, neurons = spikes.shape
    gate = np.full(spikes.shape, decay, dtype=np.float32)
    return quorvel.fast_associative_scan(gate, spikes, np.zeros((batch, neurons), np.float32), reverse=True)


def make_layer(layer_id: int, fan_in: int, fan_out: int, rng: np.random.Generator) -> LifLayer:
    weights = (rng.standard_normal((fan_in, fan_out)) / np.sqrt(fan_in)).astype(np.float32)
    tau = rng.uniform(5.0, 20.0, size=fan_out)
    return LifLayer(layer_id, weights, np.exp(-1.0 / tau).astype(np.float32))


def poisson_spikes(rates: FloatArray, steps: int, rng: np.random.Generator) -> FloatArray:
    """(batch, steps, inputs) Bernoulli spikes with per-input firing rates."""
    draws = rng.random((rates.shape[0], steps, rates.shape[1]))
    return (draws < rates[:, None, :]).astype(np.float32)


def rebirth_silent_neurons(
    layer: LifLayer, spikes: FloatArray, coordinator: quorvel.RebirthCoordinator, rng: np.random.Generator
) -> int:
    silent = np.flatnonzero(spikes.sum(axis=(0, 1)) == 0)
    coordinator.broadcast_rebirth(layer.layer_id, silent.tolist())
    fan_in = layer.weights.shape[0]
    layer.weights[:, silent] = (rng.standard_normal((fan_in, silent.size)) / np.sqrt(fan_in)).astype(np.float32)
    return int(silent.size)


def train(settings: RunSettings) -> dict[str, object]:
    rng = np.random.default_rng(settings.seed)
    layers = [
        make_layer(0, settings.inputs, settings.hidden, rng),
        make_layer(1, settings.hidden, settings.outputs, rng),
    ]
    coordinators = {layer.layer_id: quorvel.RebirthCoordinator() for layer in layers}
    optimizer_state = quorvel.DistributedLGC(
        lr=settings.learning_rate,
        wd=settings.weight_decay,
        cache_dir=str(settings.cache_dir),
        budget_gb=settings.state_budget_gb,
    )
    rates = rng.uniform(0.0, 0.2, size=(settings.batch, settings.inputs)).astype(np.float32)
    history: list[float] = []
    membrane = spikes = np.zeros((0, 0, 0), np.float32)
    for _ in range(settings.epochs):
        activity = poisson_spikes(rates, settings.steps, rng)
        for layer in layers:
            optimizer_state.prefetch_state_from_ssd(layer.layer_id)
            membrane, spikes = layer.forward(activity)
            trace = eligibility_trace(spikes, decay=0.9)
            # Push every neuron's rate towards the target, weighted by how
            # strongly its inputs were active while it was (or wasn't) firing.
            error = settings.target_rate - trace.mean(axis=1)
            drive = activity.mean(axis=1)
            update = np.einsum("bi,bo->io", drive, error) / settings.batch
            layer.weights += np.float32(settings.learning_rate) * (
                update.astype(np.float32) - np.float32(settings.weight_decay) * layer.weights
            )
            rebirth_silent_neurons(layer, spikes, coordinators[layer.layer_id], rng)
            optimizer_state.offload_state_to_ssd(layer.layer_id)
            activity = spikes
        history.append(float(spikes.mean()))
    return {
        "output_rates": history,
        "rebirths": {i: c.get_total_rebirths(i) for i, c in coordinators.items()},
        "membrane": membrane,
        "spikes": spikes,
    }


def plot(membrane: FloatArray, spikes: FloatArray, path: pathlib.Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, (traces, raster) = plt.subplots(2, 1, figsize=(9, 6), sharex=True)
    for neuron in range(min(4, membrane.shape[2])):
        traces.plot(membrane[0, :, neuron], label=f"neuron {neuron}")
    traces.set_ylabel("membrane potential")
    traces.legend(loc="upper right")
    times, neurons = np.nonzero(spikes[0])
    raster.scatter(times, neurons, s=4, marker="|")
    raster.set_xlabel("time step")
    raster.set_ylabel("output neuron")
    figure.suptitle("Output layer of the last epoch, first sample")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return True


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--steps", type=int, default=RunSettings.steps, help="time steps per sample")
    parser.add_argument("--plot", type=pathlib.Path, default=pathlib.Path("spiking_layer.png"))
    arguments = parser.parse_args()
    settings = RunSettings(steps=arguments.steps)
    outcome = train(settings)
    rates = outcome["output_rates"]
    assert isinstance(rates, list)
    print(f"trained {settings.epochs} epochs of {settings.batch} x {settings.steps} steps")
    print("output firing rate per epoch:", ", ".join(f"{rate:.3f}" for rate in rates))
    print("neurons reborn per layer:", outcome["rebirths"])
    membrane, spikes = outcome["membrane"], outcome["spikes"]
    assert isinstance(membrane, np.ndarray) and isinstance(spikes, np.ndarray)
    if plot(membrane, spikes, arguments.plot):
        print(f"membrane traces and spikes written to {arguments.plot}")
    else:
        print("matplotlib is not installed: no plot written")


if __name__ == "__main__":
    main()
