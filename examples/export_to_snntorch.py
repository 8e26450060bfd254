"""Train a spiking network here, write it as a NIR graph, and run that file in snntorch.

The data are train_spike_trains.py's spike-time manifolds; the network SpikeLinear -> Leaky ->
SpikeLinear -> Leaky, both Leaky layers resetting to zero (NIR's reset) with a decay of 0.9 (a
learned decay that reaches 1 has no NIR time constant: tau = dt / (1 - beta)), the logits the output
neurons' spike counts. After training, `quorvel_nn.nir.to_nir` writes it under snntorch's
convention (dt = 1e-4 s: tau = dt / (1 - beta), r = tau / dt), `nir.write` stores it, and
snntorch's own `import_from_nir` reads the file back and runs the test set a step at a time. The
two sides' output spikes and accuracies are printed: they agree but where a membrane lies within
float32 rounding of its threshold (SpikeLinear's ordered sums against nn.Linear's, and beta written
as tau and read back as 1 - dt/tau).

    python examples/export_to_snntorch.py [--epochs N] [--output network.nir]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import tempfile
from typing import Any

import torch
from torch import Tensor, nn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import nir  # noqa: E402
import train_spike_trains  # noqa: E402
from quorvel_nn.nir import to_nir  # noqa: E402
from quorvel_nn.torch import Leaky, SpikeLinear  # noqa: E402


def network(inputs: int, hidden: int) -> nn.Sequential:
    classes = train_spike_trains.CLASSES
    return nn.Sequential(SpikeLinear(inputs, hidden), Leaky(beta=0.9, reset="zero"), SpikeLinear(hidden, classes),
                         Leaky(beta=0.9, reset="zero"))


def output_spikes(model: nn.Sequential, x: Tensor) -> Tensor:
    out = x
    for layer in model:
        out = layer(out)
        out = out[0] if isinstance(out, tuple) else out
    return out


def snntorch_output_spikes(path: pathlib.Path, x: Tensor) -> Tensor:
    """The graph at `path` read and run by snntorch a step at a time (its states inside its neurons
    and in the state its executor hands back)."""
    import snntorch.utils
    from snntorch.import_nir import import_from_nir

    imported = import_from_nir(nir.read(str(path)))
    snntorch.utils.reset(imported)
    state, steps = None, []
    with torch.no_grad():
        for step in x:
            out, state = imported(step, state)
            steps.append(out)
    return torch.stack(steps)


def main(argv: list[str] | None = None) -> dict[str, Any]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--output", type=pathlib.Path, default=None,
                        help="where to write the graph (default: a temporary file)")
    parser.add_argument("--seed", type=int, default=0)
    arguments = parser.parse_args(argv)
    inputs, hidden, steps = 50, 128, 100
    spikes, labels = train_spike_trains.spike_time_manifolds(200, inputs, steps, 4.0, arguments.seed)
    split = int(0.8 * labels.numel())
    data = (spikes[:, :split], labels[:split], spikes[:, split:], labels[split:])
    torch.manual_seed(arguments.seed)
    model = network(inputs, hidden)
    _, accuracy = train_spike_trains.train(lambda x: output_spikes(model, x).sum(dim=0), list(model.parameters()), data,
                                           arguments.epochs, 64, 2e-3, print)
    x_test, y_test = data[2], data[3]
    with torch.no_grad():
        ours = output_spikes(model, x_test)
    with tempfile.TemporaryDirectory() as scratch:
        path = arguments.output or pathlib.Path(scratch, "network.nir")
        nir.write(str(path), to_nir(model))
        theirs = snntorch_output_spikes(path, x_test)
        print(f"wrote {path}: {path.stat().st_size:,} bytes")
    their_accuracy = float((theirs.sum(dim=0).argmax(dim=1) == y_test).float().mean())
    agreement = float((ours == theirs).float().mean())
    print(f"quorvel_nn: test accuracy {accuracy:.3f}; snntorch, from the NIR file: test accuracy {their_accuracy:.3f}; "
          f"output spikes equal {agreement:.2%}")
    return {"accuracy": accuracy, "snntorch accuracy": their_accuracy, "agreement": agreement}


if __name__ == "__main__":
    main()
