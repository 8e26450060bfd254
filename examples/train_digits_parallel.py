"""Train the digits network of train_digits.py data-parallel: N processes, one shard of each batch each.

The network is the one of `train_digits.py` (LIF neurons with a reset, a leaky readout, AdamW),
written with `quorvel_nn.torch` (`Leaky` for the hidden neurons, `scan` for the readout) and
trained with PyTorch's `DistributedDataParallel` over the gloo backend: each process takes its
share of every global batch (`DistributedSampler`), and the gradients are averaged over the
processes before each optimiser step, so that every rank holds the same parameters.

What DDP does not keep equal is the rebirth of silent neurons. Each rank counts the spikes of its
own shard; the counts are summed over the ranks (`all_reduce`) before the silent neurons are
chosen, and their new input weights come from one random stream seeded by (seed, epoch), so that
every rank reinitialises the same neurons with the same values and clears the same rows of the
optimiser's moments. `--local-rebirth` decides from each rank's own counts instead, the mistake
this guards against: the replicas then drift apart, and DDP raises nothing.

Each process builds its own model from the same seed: a model built once and handed to the
processes would arrive in shared memory, and every rank's optimiser would step the same storage.

    python examples/train_digits_parallel.py --processes 2 [--epochs N] [--local-rebirth]
    torchrun --standalone --nproc-per-node 2 examples/train_digits_parallel.py

Rank 0 prints the epoch lines and the final `test accuracy` line.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import os
import pathlib
import sys
import tempfile
import time
from dataclasses import dataclass, field, replace
from typing import Any, Callable, cast

import numpy as np
import torch
import torch.distributed as dist
from torch import Tensor, nn
from torch.multiprocessing.spawn import spawn
from torch.nn.parallel import DistributedDataParallel
from torch.utils.data import DistributedSampler, TensorDataset

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import train_digits  # noqa: E402
import quorvel  # noqa: E402
from quorvel_nn.torch import Leaky, scan  # noqa: E402

HIDDEN_LAYER = train_digits.HIDDEN_LAYER
# How long a rank waits for the others in a collective before the launch fails.
COLLECTIVE_TIMEOUT = datetime.timedelta(seconds=120)
# torch.multiprocessing's spawn and Tensor.backward, untyped in some torch releases, through typed names.
start_processes = cast(Callable[..., object], spawn)
backward = cast(Callable[[Tensor], None], torch.autograd.backward)


@dataclass(frozen=True)
class ParallelSettings:
    network: train_digits.Settings = field(default_factory=train_digits.Settings)
    processes: int = 2
    local_rebirth: bool = False
    record: str | None = None  # a directory: each rank saves what the tests compare there
    fail_on_rank: int | None = None  # that rank raises at its first step (for the tests)


class DigitsNetwork(nn.Module):
    """The network of train_digits.py in torch, from the same initial values."""

    def __init__(self, settings: train_digits.Settings) -> None:
        super().__init__()
        start = train_digits.make_network(settings, np.random.default_rng(settings.seed))
        self.settings = settings
        self.weights_in = nn.Parameter(torch.from_numpy(start.weights_in))
        self.bias_in = nn.Parameter(torch.from_numpy(start.bias_in))
        self.hidden = Leaky(beta=torch.sigmoid(torch.from_numpy(start.hidden_logit)), threshold=settings.threshold,
                            reset=settings.reset, surrogate="fast_sigmoid", slope=settings.surrogate_slope,
                            learn_beta=True)
        self.weights_out = nn.Parameter(torch.from_numpy(start.weights_out))
        self.bias_out = nn.Parameter(torch.from_numpy(start.bias_out))
        self.output_logit = nn.Parameter(torch.from_numpy(start.output_logit))

    def forward(self, images: Tensor) -> tuple[Tensor, Tensor]:
        """Logits (N, 10) and each hidden neuron's spike count over the batch and the steps."""
        steps, hidden = self.settings.steps, self.settings.hidden
        drive = (images @ self.weights_in + self.bias_in) * (1 - self.hidden.beta.clamp(0, 1))
        spikes, _ = self.hidden(drive[None].expand(steps, len(images), hidden))  # [T, N, H]
        readout_input = (spikes @ self.weights_out + self.bias_out).transpose(0, 1)  # (N, T, 10)
        logits = scan(torch.sigmoid(self.output_logit), readout_input, 0.0).mean(dim=1)
        return logits, spikes.detach().sum(dim=(0, 1))


def make_optimiser(model: nn.Module, settings: train_digits.Settings) -> torch.optim.AdamW:
    weights = [p for name, p in model.named_parameters() if name.split(".")[-1].startswith("weights")]
    others = [p for name, p in model.named_parameters() if not name.split(".")[-1].startswith("weights")]
    return torch.optim.AdamW([{"params": weights, "weight_decay": settings.weight_decay},
                              {"params": others, "weight_decay": 0.0}], lr=settings.learning_rate)


def rebirth(network: DigitsNetwork, optimiser: torch.optim.Optimizer, counts: Tensor, epoch: int,
            coordinator: quorvel.RebirthCoordinator, local: bool) -> list[int]:
    """Reinitialises the hidden neurons that did not fire this epoch, the same ones on every rank
    unless `local`; returns them."""
    if not local:
        dist.all_reduce(counts)
    silent = torch.nonzero(counts == 0).flatten()
    # One stream for every rank: the same neurons get the same new weights everywhere.
    stream = torch.Generator().manual_seed(network.settings.seed * 1_000_003 + epoch)
    fresh = torch.randn(64, len(silent), generator=stream) * np.sqrt(2.0 / 64)
    with torch.no_grad():
        network.weights_in[:, silent] = fresh
        network.bias_in[silent] = 0.5
        for parameter in (network.weights_in, network.bias_in):
            for moment in ("exp_avg", "exp_avg_sq"):
                state = optimiser.state.get(parameter, {})
                if moment in state:
                    state[moment][..., silent] = 0
    reborn = [int(i) for i in silent]
    coordinator.broadcast_rebirth(HIDDEN_LAYER, reborn)
    return reborn


def parameters_digest(model: nn.Module, optimiser: torch.optim.Optimizer) -> str:
    """A hash of every parameter and every optimiser moment, bit for bit."""
    digest = hashlib.sha256()
    for _, parameter in sorted(model.named_parameters()):
        digest.update(parameter.detach().numpy().tobytes())
        for value in optimiser.state.get(parameter, {}).values():
            if isinstance(value, Tensor):
                digest.update(value.detach().numpy().tobytes())
    return digest.hexdigest()


def accuracy(network: DigitsNetwork, split: train_digits.Split) -> float:
    with torch.no_grad():
        logits, _ = network(torch.from_numpy(split.images))
    return float((logits.argmax(dim=1).numpy() == split.labels).mean())


def train_rank(rank: int, world: int, settings: ParallelSettings) -> None:
    """One process's training loop; every rank runs it with its own `rank`."""
    torch.set_num_threads(1)
    net_settings = settings.network
    train_split, validation, test = train_digits.load_splits(net_settings.seed)
    if net_settings.subset is not None:
        train_split = train_digits.Split(train_split.images[: net_settings.subset],
                                         train_split.labels[: net_settings.subset])
    if net_settings.batch % world:
        raise ValueError(f"the batch of {net_settings.batch} does not split evenly over {world} processes")
    local_batch = net_settings.batch // world
    network = DigitsNetwork(net_settings)
    model = DistributedDataParallel(network)
    optimiser = make_optimiser(model, net_settings)
    coordinator = quorvel.RebirthCoordinator()
    images, labels = torch.from_numpy(train_split.images), torch.from_numpy(train_split.labels)
    sampler: DistributedSampler[int] = DistributedSampler(TensorDataset(images, labels), num_replicas=world,
                                                          rank=rank, shuffle=True, seed=net_settings.seed)
    recording = settings.record is not None
    record: dict[str, Any] = {"digests": [], "reborn": [], "totals": [], "first_epoch_batches": []}
    best: dict[str, Tensor] = {}
    best_epoch, best_accuracy = 0, -1.0
    training_seconds = 0.0
    for epoch in range(1, net_settings.epochs + 1):
        started = time.perf_counter()
        sampler.set_epoch(epoch)
        order = torch.tensor(list(sampler))
        counts = torch.zeros(net_settings.hidden)
        loss_sum = torch.zeros(2, dtype=torch.float64)  # summed loss, samples
        for first in range(0, len(order), local_batch):
            batch = order[first : first + local_batch]
            if settings.fail_on_rank == rank:
                raise RuntimeError(f"rank {rank} failed on purpose")
            logits, batch_counts = model(images[batch])
            loss = nn.functional.cross_entropy(logits, labels[batch])
            optimiser.zero_grad()
            backward(loss)
            if recording and epoch == 1:
                if first == 0:
                    record["first_gradients"] = {name: p.grad.clone() for name, p in network.named_parameters()
                                                 if p.grad is not None}
                record["first_epoch_batches"].append(batch.clone())
            optimiser.step()
            counts += batch_counts
            loss_sum += torch.tensor([float(loss) * len(batch), len(batch)], dtype=torch.float64)
        if recording and epoch == 1:
            record["before_first_rebirth"] = {name: p.detach().clone() for name, p in network.named_parameters()}
        reborn = rebirth(network, optimiser, counts, epoch, coordinator, settings.local_rebirth)
        dist.all_reduce(loss_sum)
        seconds = time.perf_counter() - started
        training_seconds += seconds
        if recording:
            record["digests"].append(parameters_digest(network, optimiser))
            record["reborn"].append(reborn)
            record["totals"].append(coordinator.get_total_rebirths(HIDDEN_LAYER))
        if rank == 0:
            validation_accuracy = accuracy(network, validation)
            if validation_accuracy > best_accuracy:
                best_epoch, best_accuracy = epoch, validation_accuracy
                best = {name: value.clone() for name, value in network.state_dict().items()}
            print(f"epoch {epoch:2d}  loss {float(loss_sum[0] / loss_sum[1]):.4f}  "
                  f"train {accuracy(network, train_split):.3f}  validation {validation_accuracy:.3f}  "
                  f"{seconds:.2f} s  reborn {len(reborn)}", flush=True)
    if settings.record is not None:
        torch.save(record, pathlib.Path(settings.record) / f"rank{rank}.pt")
    if rank == 0:
        network.load_state_dict(best)
        print(f"trained {net_settings.epochs} epochs on {world} processes in {training_seconds:.1f} s; kept epoch "
              f"{best_epoch} (validation {best_accuracy:.3f}); "
              f"{coordinator.get_total_rebirths(HIDDEN_LAYER)} hidden neurons reborn in all")
        print(f"test accuracy {accuracy(network, test):.3f}", flush=True)


def spawned_rank(rank: int, world: int, rendezvous: str, settings: ParallelSettings) -> None:
    dist.init_process_group("gloo", init_method=rendezvous, rank=rank, world_size=world, timeout=COLLECTIVE_TIMEOUT)
    try:
        train_rank(rank, world, settings)
    finally:
        dist.destroy_process_group()


def launch(settings: ParallelSettings) -> None:
    """Runs `settings.processes` local processes to the end; raises the error of a rank that fails
    (the others are stopped)."""
    with tempfile.TemporaryDirectory() as rendezvous_dir:
        rendezvous = pathlib.Path(rendezvous_dir, "rendezvous").as_uri()
        start_processes(spawned_rank, args=(settings.processes, rendezvous, settings), nprocs=settings.processes,
                        join=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--processes", type=int, default=2, help="local processes (ignored under torchrun)")
    parser.add_argument("--epochs", type=int, default=train_digits.Settings.epochs)
    parser.add_argument("--seed", type=int, default=train_digits.Settings.seed)
    parser.add_argument("--local-rebirth", action="store_true",
                        help="choose silent neurons from each rank's own counts (the replicas then drift)")
    arguments = parser.parse_args()
    if arguments.processes < 1:
        parser.error(f"--processes must be at least 1, got {arguments.processes}")
    network = replace(train_digits.Settings(), epochs=arguments.epochs, seed=arguments.seed)
    settings = ParallelSettings(network=network, processes=arguments.processes,
                                local_rebirth=arguments.local_rebirth)
    if "RANK" in os.environ and "WORLD_SIZE" in os.environ:
        # Launched by torchrun: it starts the processes and sets the rendezvous in the environment.
        dist.init_process_group("gloo", timeout=COLLECTIVE_TIMEOUT)
        try:
            train_rank(dist.get_rank(), dist.get_world_size(), settings)
        finally:
            dist.destroy_process_group()
    else:
        launch(settings)


if __name__ == "__main__":
    main()
