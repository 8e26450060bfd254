"""Train the digits network of train_digits.py data-parallel: N processes, one shard of each batch each.

The network is the one of `train_digits.py` (LIF neurons with a reset, a leaky readout, AdamW),
written with `quorvel_nn.torch` (`Leaky` for the hidden neurons, `scan` for the readout) and
trained with PyTorch's `DistributedDataParallel` over the gloo backend: each process takes its
share of every global batch (`DistributedSampler`), and the gradients are averaged over the
processes before each optimiser step, so that every rank holds the same parameters.

Before the first step the ranks compare their seed, settings, data and versions (`agreement.py`)
and stop, every one of them, if any differ. After each epoch every rank evaluates its shard of the
validation split and the counts are summed, so no rank waits on another's evaluation.

What DDP does not keep equal is the rebirth of silent neurons. Each rank counts the spikes of its
own shard; the counts are summed over the ranks (`all_reduce`) before the silent neurons are
chosen, and their new input weights come from one random stream seeded by (seed, epoch), so that
every rank reinitialises the same neurons with the same values and clears the same rows of the
optimiser's moments. `--local-rebirth` decides from each rank's own counts instead, the mistake
this guards against: the replicas then drift apart, and DDP raises nothing.

With `--checkpoint-dir DIR` the run writes a checkpoint after each epoch (`checkpoints.py`) and the
kept model at the end (`DIR/model.pt`, read by `load_trained`); `--resume`, or a restart by
`torchrun --max-restarts N`, continues from the newest checkpoint and prints the epoch lines and
the final hash that the uninterrupted run prints.

Each process builds its own model from the same seed: a model built once and handed to the
processes would arrive in shared memory, and every rank's optimiser would step the same storage.

    python examples/train_digits_parallel.py --processes 2 [--epochs N] [--checkpoint-dir DIR [--resume]]
    torchrun --standalone --nproc-per-node 2 --max-restarts 3 examples/train_digits_parallel.py --checkpoint-dir DIR

Rank 0 prints the epoch lines, the hash of the final parameters and moments (the same on every
rank, or the run fails) and the `test accuracy` line.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import hashlib
import importlib.metadata
import math
import os
import pathlib
import platform
import socket
import sys
import tempfile
import threading
import time
from collections.abc import Mapping
from dataclasses import dataclass, field, replace
from typing import Any, Callable, cast

import numpy as np
import torch
import torch.distributed as dist
from torch import Tensor, nn
from torch.distributed.elastic.multiprocessing.errors import record
from torch.multiprocessing.spawn import spawn
from torch.nn.parallel import DistributedDataParallel
from torch.utils.data import DistributedSampler, TensorDataset

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import agreement  # noqa: E402
import checkpoints  # noqa: E402
import train_digits  # noqa: E402
import quorvel  # noqa: E402
from quorvel_nn.torch import Leaky, scan  # noqa: E402

HIDDEN_LAYER = train_digits.HIDDEN_LAYER
# How long a rank waits for the others in a collective before the launch fails (--timeout).
DEFAULT_TIMEOUT_SECONDS = 120.0
# torch.multiprocessing's spawn and Tensor.backward, untyped in some torch releases, through typed names.
start_processes = cast(Callable[..., object], spawn)
backward = cast(Callable[[Tensor], None], torch.autograd.backward)


@dataclass(frozen=True)
class ParallelSettings:
    network: train_digits.Settings = field(default_factory=train_digits.Settings)
    processes: int = 2
    local_rebirth: bool = False
    checkpoint_dir: str | None = None  # a checkpoint after each epoch and the kept model at the end go there
    resume: bool = False  # continue from the newest checkpoint in checkpoint_dir
    record: str | None = None  # a directory: each rank saves what the tests compare there
    fail_on_rank: int | None = None  # that rank raises at its first step (for the tests)
    fail_at_epoch: int | None = None  # the last rank raises at that epoch's first step, unless resumed (tests)
    timeout: float = DEFAULT_TIMEOUT_SECONDS  # seconds a rank waits for the others in a collective

    @property
    def collective_timeout(self) -> datetime.timedelta:
        return datetime.timedelta(seconds=self.timeout)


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
        # What rebirth resets a neuron's decay to (not saved: it follows from the settings).
        self.initial_beta: Tensor
        self.register_buffer("initial_beta", self.hidden.beta.detach().clone(), persistent=False)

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
    unless `local`; returns them.

    A neuron goes silent here when its learned decay has climbed to 1: the drive's factor 1 - beta
    is then 0, no input weight reaches the neuron, and no gradient brings beta back. So rebirth
    resets its decay along with its input weights, and clears its momentum (the old direction) but
    keeps AdamW's second moments: zeroed, they would make the neuron's next few hundred steps 3 to 6
    times the learning rate (AdamW's bias correction is long spent), which drove the reborn decays
    back to 1 within an epoch, the same neurons reborn every epoch."""
    if not local:
        dist.all_reduce(counts)
    silent = torch.nonzero(counts == 0).flatten()
    # One stream for every rank: the same neurons get the same new weights everywhere.
    stream = torch.Generator().manual_seed(network.settings.seed * 1_000_003 + epoch)
    fresh = torch.randn(64, len(silent), generator=stream) * np.sqrt(2.0 / 64)
    with torch.no_grad():
        network.weights_in[:, silent] = fresh
        network.bias_in[silent] = 0.5
        network.hidden.beta[silent] = network.initial_beta[silent]
        for parameter in (network.weights_in, network.bias_in, network.hidden.beta):
            state = optimiser.state.get(parameter, {})
            if "exp_avg" in state:
                state["exp_avg"][..., silent] = 0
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


def accuracy(network: DigitsNetwork, split: train_digits.Split, rank: int, world: int) -> float:
    """The accuracy on `split`, each rank evaluating every world-th sample from its rank on (a collective)."""
    with torch.no_grad():
        logits, _ = network(torch.from_numpy(split.images[rank::world]))
    correct = int((logits.argmax(dim=1).numpy() == split.labels[rank::world]).sum())
    counts = torch.tensor([correct, len(logits)], dtype=torch.int64)
    dist.all_reduce(counts)
    return int(counts[0]) / int(counts[1])


def run_facts(settings: ParallelSettings, splits: tuple[train_digits.Split, ...]) -> dict[str, str]:
    """What every rank must share: the network's settings, the data, the versions, whether it resumes."""
    data = hashlib.sha256()
    for split in splits:
        data.update(split.images.tobytes())
        data.update(split.labels.tobytes())
    facts = {name: repr(value) for name, value in dataclasses.asdict(settings.network).items()}
    facts.update(data=data.hexdigest()[:16], local_rebirth=repr(settings.local_rebirth), resume=repr(settings.resume),
                 quorvel=importlib.metadata.version("quorvel"), torch=torch.__version__, numpy=np.__version__,
                 python=platform.python_version())
    return facts


def attempt_number(store: Any, world: int) -> int:
    """This job's attempt under torchrun, counted in the launchers' store: each rank adds one as it
    joins, so the ranks of the k-th attempt read k*world + 1 .. (k+1)*world. Every host's agent
    shares that store; TORCHELASTIC_RESTART_COUNT is each host's own count, and a host whose workers
    restarted only because another host's failed stays at 0 (its ranks then waited under another
    attempt's keys until they timed out)."""
    return (int(store.add("train_digits_parallel/joined", 1)) - 1) // world


def trained_model_content(network: DigitsNetwork, best: dict[str, Tensor]) -> dict[str, Any]:
    return {"settings": dataclasses.asdict(network.settings), "state_dict": best}


def load_trained(path: str | os.PathLike[str]) -> DigitsNetwork:
    """The kept model a run saved to its checkpoint directory's model.pt, on one process."""
    content = torch.load(path, weights_only=True)
    network = DigitsNetwork(train_digits.Settings(**content["settings"]))
    network.load_state_dict(content["state_dict"])
    return network


# Settings a resumed run may change: how long it trains.
RESUMABLE_CHANGES = ("epochs",)


def require_same_run(saved: dict[str, Any], settings: train_digits.Settings, directory: pathlib.Path | None) -> None:
    """Refuses a checkpoint written by a run of other settings (seed, sizes, rates...): resumed, it
    would go on as neither run, under this one's name."""
    written = saved.get("settings")
    if written is None:
        raise ValueError(f"the checkpoint in {directory} does not record the settings it was written with (an "
                         "earlier version of this example): resume it with that version, or start afresh in "
                         "another --checkpoint-dir")
    ours = dataclasses.asdict(settings)
    differ = [f"{name}={written.get(name)!r} there, {value!r} here" for name, value in ours.items()
              if name not in RESUMABLE_CHANGES and written.get(name) != value]
    if differ:
        raise ValueError(f"the checkpoint in {directory} was written by a run of other settings ({'; '.join(differ)}): "
                         "resume with the same settings (only --epochs may change), or choose another "
                         "--checkpoint-dir")


def train_rank(rank: int, world: int, settings: ParallelSettings, attempt: int = 0) -> None:
    """One process's training loop; every rank runs it with its own `rank`. `attempt` counts
    torchrun's restarts of the whole job (0: the first); a restart resumes."""
    torch.set_num_threads(1)
    net_settings = settings.network
    train_split, validation, test = train_digits.load_splits(net_settings.seed)
    if net_settings.subset is not None:
        train_split = train_digits.Split(train_split.images[: net_settings.subset],
                                         train_split.labels[: net_settings.subset])
    agreement.require_agreement(run_facts(settings, (train_split, validation, test)))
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
    directory = pathlib.Path(settings.checkpoint_dir) if settings.checkpoint_dir is not None else None
    # The first process of each host writes that host's copy of the checkpoints and of the model.
    written_to = directory if int(os.environ.get("LOCAL_RANK", rank)) == 0 else None
    recording = settings.record is not None
    recorded: dict[str, Any] = {"digests": [], "reborn": [], "totals": [], "first_epoch_batches": []}
    best = {name: value.clone() for name, value in network.state_dict().items()}
    best_epoch, best_accuracy = 0, -1.0
    training_seconds = 0.0
    first_epoch = 1
    resuming = settings.resume or attempt > 0
    if written_to is not None:
        checkpoints.require_writable(written_to)
    held, named, mine = checkpoints.newest_on_ranks(directory)  # a collective, so every rank decides alike
    saved = checkpoints.share_newest(mine, held, rank) if resuming else None
    if saved is not None:
        require_same_run(saved, net_settings, directory)
        network.load_state_dict(saved["model"])
        optimiser.load_state_dict(saved["optimiser"])
        best, best_epoch, best_accuracy = saved["best"], saved["best_epoch"], saved["best_accuracy"]
        training_seconds = saved["training_seconds"]
        # The coordinator cannot be saved; its total comes back as one report of the recorded count.
        coordinator.broadcast_rebirth(HIDDEN_LAYER, [0] * saved["reborn_total"])
        torch.set_rng_state(saved["torch_random_state"])
        first_epoch = saved["epoch"] + 1
        if rank == 0:
            print(f"resumed after epoch {saved['epoch']} from {directory}", flush=True)
            if saved["world"] != world:
                print(f"the checkpoint was written by {saved['world']} processes, this run has {world}: the "
                      "global batches are composed differently from here on, so the bits part from that run's",
                      flush=True)
    elif resuming:
        if rank == 0:
            print(f"no checkpoint in {directory}: training starts at epoch 1"
                  + ("" if directory is not None else " (pass --checkpoint-dir to resume after a restart)"),
                  flush=True)
    elif max(named):
        holders = ", ".join(str(r) for r, epoch in enumerate(named) if epoch)
        raise FileExistsError(f"{directory} holds the checkpoints of an earlier run (on rank(s) {holders}): pass "
                              "--resume to continue it, or choose another --checkpoint-dir")
    failing = settings.fail_at_epoch is not None and saved is None
    for epoch in range(first_epoch, net_settings.epochs + 1):
        started = time.perf_counter()
        sampler.set_epoch(epoch)
        order = torch.tensor(list(sampler))
        counts = torch.zeros(net_settings.hidden)
        loss_sum = torch.zeros(2, dtype=torch.float64)  # summed loss, samples
        for first in range(0, len(order), local_batch):
            batch = order[first : first + local_batch]
            if settings.fail_on_rank == rank or (failing and epoch == settings.fail_at_epoch and rank == world - 1):
                raise RuntimeError(f"rank {rank} failed on purpose")
            logits, batch_counts = model(images[batch])
            loss = nn.functional.cross_entropy(logits, labels[batch])
            optimiser.zero_grad()
            backward(loss)
            if recording and epoch == 1:
                if first == 0:
                    recorded["first_gradients"] = {name: p.grad.clone() for name, p in network.named_parameters()
                                                  if p.grad is not None}
                recorded["first_epoch_batches"].append(batch.clone())
            optimiser.step()
            counts += batch_counts
            loss_sum += torch.tensor([float(loss.detach()) * len(batch), len(batch)], dtype=torch.float64)
        if recording and epoch == 1:
            recorded["before_first_rebirth"] = {name: p.detach().clone() for name, p in network.named_parameters()}
        reborn = rebirth(network, optimiser, counts, epoch, coordinator, settings.local_rebirth)
        dist.all_reduce(loss_sum)
        seconds = time.perf_counter() - started
        training_seconds += seconds
        if recording:
            recorded["digests"].append(parameters_digest(network, optimiser))
            recorded["reborn"].append(reborn)
            recorded["totals"].append(coordinator.get_total_rebirths(HIDDEN_LAYER))
        validation_accuracy = accuracy(network, validation, rank, world)
        if validation_accuracy > best_accuracy:
            best_epoch, best_accuracy = epoch, validation_accuracy
            best = {name: value.clone() for name, value in network.state_dict().items()}
        train_accuracy = accuracy(network, train_split, rank, world)
        if rank == 0:
            print(f"epoch {epoch:2d}  loss {float(loss_sum[0] / loss_sum[1]):.4f}  train {train_accuracy:.3f}  "
                  f"validation {validation_accuracy:.3f}  {seconds:.2f} s  reborn {len(reborn)}", flush=True)
        if written_to is not None:
            checkpoints.save(written_to, epoch, {
                "epoch": epoch, "world": world, "settings": dataclasses.asdict(net_settings),
                "model": network.state_dict(), "optimiser": optimiser.state_dict(),
                "best": best, "best_epoch": best_epoch, "best_accuracy": best_accuracy,
                "reborn_total": coordinator.get_total_rebirths(HIDDEN_LAYER), "training_seconds": training_seconds,
                # Every draw of the loop comes from (seed, epoch): the sampler's order and rebirth's
                # stream. torch's global generator is kept too, so that a draw from it stays exact.
                "torch_random_state": torch.get_rng_state()})
    final_digests: list[str] = [""] * world
    dist.all_gather_object(final_digests, parameters_digest(network, optimiser))
    parted = len(set(final_digests)) != 1
    if parted and not settings.local_rebirth:
        raise RuntimeError(f"the replicas parted: their parameters and moments hash differently {final_digests}")
    if settings.record is not None:
        recorded["final_digest"] = final_digests[0]
        torch.save(recorded, pathlib.Path(settings.record) / f"rank{rank}.pt")
    network.load_state_dict(best)
    if written_to is not None:
        checkpoints.write_atomically(written_to / "model.pt", trained_model_content(network, best))
    test_accuracy = accuracy(network, test, rank, world)
    if rank == 0:
        kept = f"epoch {best_epoch} (validation {best_accuracy:.3f})" if best_epoch else "the initial values"
        print(f"trained {net_settings.epochs} epochs on {world} processes in {training_seconds:.1f} s; kept {kept}; "
              f"{coordinator.get_total_rebirths(HIDDEN_LAYER)} hidden neurons reborn in all")
        if parted:  # what --local-rebirth shows
            print("the replicas parted: final parameters and moments sha256 "
                  + ", ".join(f"{digest} on rank {r}" for r, digest in enumerate(final_digests)))
        else:
            print(f"final parameters and moments sha256 {final_digests[0]} on every rank")
        if written_to is not None:
            print(f"kept model saved to {written_to / 'model.pt'}")
        print(f"test accuracy {test_accuracy:.3f}", flush=True)


def spawned_rank(rank: int, world: int, rendezvous: str, settings: ParallelSettings) -> None:
    dist.init_process_group("gloo", init_method=rendezvous, rank=rank, world_size=world,
                            timeout=settings.collective_timeout)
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


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def positive_seconds(text: str) -> float:
    value = float(text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text}")
    return value


def not_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {value}")
    return value


def loopback_warning(environ: Mapping[str, str], host_address: Callable[[], str]) -> str | None:
    """A warning where this rank shares its job with other hosts but gloo would advertise a
    loopback address to them (the host's name resolves to 127.x, as on hosts that share a name or
    list it under 127.0.1.1) and GLOO_SOCKET_IFNAME does not choose an interface."""
    if "GLOO_SOCKET_IFNAME" in environ or "LOCAL_WORLD_SIZE" not in environ or "WORLD_SIZE" not in environ:
        return None
    if int(environ["LOCAL_WORLD_SIZE"]) >= int(environ["WORLD_SIZE"]):
        return None  # every rank on this host
    try:
        address = host_address()
    except OSError:
        return None
    if not address.startswith("127."):
        return None
    return (f"this host's name resolves to {address}, which gloo advertises to the other hosts and they cannot "
            "reach: set GLOO_SOCKET_IFNAME to the network interface the hosts share (ip -brief address lists them)")


def init_from_environment(timeout: datetime.timedelta) -> int:
    """Joins the process group that torchrun, or whoever started this rank by hand, set in the
    environment (MASTER_ADDR, MASTER_PORT, RANK, WORLD_SIZE); the job's attempt (0 outside torchrun).

    torch's store client waits without bound for a listener on MASTER_PORT that never answers (a
    rank started by hand with the port of another program waited 7 minutes, with a 20 s timeout
    given), so a watchdog ends this process a little after torch's own timeout would have."""
    address = f"{os.environ.get('MASTER_ADDR', '?')}:{os.environ.get('MASTER_PORT', '?')}"
    limit = timeout.total_seconds() + 10

    def give_up() -> None:
        print(f"rank {os.environ.get('RANK')}: no rendezvous at {address} within {limit:.0f} s; are all "
              f"{os.environ.get('WORLD_SIZE')} ranks started, and is that the first rank's port, not another "
              "program's?", file=sys.stderr, flush=True)
        os._exit(1)

    warning = loopback_warning(os.environ, lambda: socket.gethostbyname(socket.gethostname()))
    if warning is not None:
        print(f"rank {os.environ.get('RANK')}: {warning}", file=sys.stderr, flush=True)
    watchdog = threading.Timer(limit, give_up)
    watchdog.daemon = True
    watchdog.start()
    try:
        if os.environ.get("TORCHELASTIC_USE_AGENT_STORE") == "True":
            # torchrun's agent holds the store, and it outlives a restart: gloo's addresses from the
            # attempt before would still be there (tried: a restarted rank connects to the dead
            # ranks' ports, torch 2.13), so each attempt keys its own under a prefix.
            stores = cast(Any, dist)  # TCPStore and PrefixStore, not re-exported in torch's stubs
            world = int(os.environ["WORLD_SIZE"])
            agent_store = stores.TCPStore(os.environ["MASTER_ADDR"], int(os.environ["MASTER_PORT"]), world,
                                          is_master=False, timeout=timeout)
            attempt = attempt_number(agent_store, world)
            store = stores.PrefixStore(f"train_digits_parallel/attempt-{attempt}", agent_store)
            dist.init_process_group("gloo", store=store, rank=int(os.environ["RANK"]), world_size=world,
                                    timeout=timeout)
            return attempt
        dist.init_process_group("gloo", timeout=timeout)
        return 0
    finally:
        watchdog.cancel()


@record
def main() -> None:
    defaults = train_digits.Settings()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--processes", type=positive, default=2, help="local processes (ignored under torchrun)")
    parser.add_argument("--epochs", type=not_negative, default=defaults.epochs)
    parser.add_argument("--seed", type=int, default=defaults.seed)
    parser.add_argument("--batch", type=positive, default=defaults.batch, help="the global batch")
    parser.add_argument("--hidden", type=positive, default=defaults.hidden)
    parser.add_argument("--steps", type=positive, default=defaults.steps)
    parser.add_argument("--subset", type=positive, default=None, help="train on the first N training images only")
    parser.add_argument("--local-rebirth", action="store_true",
                        help="choose silent neurons from each rank's own counts (the replicas then drift)")
    parser.add_argument("--checkpoint-dir", default=None,
                        help="write a checkpoint after each epoch and the kept model (model.pt) at the end there")
    parser.add_argument("--resume", action="store_true",
                        help="continue from the newest checkpoint in --checkpoint-dir (torchrun's restarts always do)")
    parser.add_argument("--timeout", type=positive_seconds, default=DEFAULT_TIMEOUT_SECONDS,
                        help="seconds a rank waits for the others (a collective, the rendezvous) before the job fails; "
                             "above the longest checkpoint write and evaluation")
    parser.add_argument("--fail-at-epoch", type=positive, default=None, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.resume and arguments.checkpoint_dir is None:
        parser.error("--resume needs --checkpoint-dir, the directory of the run to continue")
    network = replace(defaults, epochs=arguments.epochs, seed=arguments.seed, batch=arguments.batch,
                      hidden=arguments.hidden, steps=arguments.steps, subset=arguments.subset)
    settings = ParallelSettings(network=network, processes=arguments.processes, local_rebirth=arguments.local_rebirth,
                                checkpoint_dir=arguments.checkpoint_dir, resume=arguments.resume,
                                fail_at_epoch=arguments.fail_at_epoch, timeout=arguments.timeout)
    if "RANK" in os.environ and "WORLD_SIZE" in os.environ:
        attempt = init_from_environment(settings.collective_timeout)  # launched by torchrun, or by hand
        try:
            train_rank(dist.get_rank(), dist.get_world_size(), settings, attempt)
        finally:
            dist.destroy_process_group()
    else:
        launch(settings)


if __name__ == "__main__":
    main()
