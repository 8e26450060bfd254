"""Data-parallel training of the digits network (examples/train_digits_parallel.py) on two local
processes over gloo: DDP's averaged gradient is the whole batch's, every rank keeps the same
parameters through rebirth (and would not with rebirth from local counts), rebirth revives, a rank
that fails fails the launch; and, run as its users run it (the command line, torchrun, ranks
started by hand): a resumed run is the uninterrupted one, ranks that disagree are refused, the
kept model loads on one process with the accuracy the ranks evaluated together."""

import os
import re
import socket
import subprocess
import sys
import time
from collections import Counter
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("sklearn")

import torch.distributed as dist  # noqa: E402
import train_digits  # noqa: E402
import train_digits_parallel as parallel  # noqa: E402

TINY = replace(train_digits.Settings(), hidden=32, steps=8, epochs=2, subset=96, batch=32)


def run_two_ranks(tmp_path, **changes):
    settings = parallel.ParallelSettings(network=TINY, processes=2, record=str(tmp_path), **changes)
    parallel.launch(settings)
    return [torch.load(tmp_path / f"rank{rank}.pt") for rank in range(2)]


@pytest.fixture(scope="module")
def shared_counts(tmp_path_factory):
    return run_two_ranks(tmp_path_factory.mktemp("shared"))


@pytest.fixture(scope="module")
def local_counts(tmp_path_factory):
    return run_two_ranks(tmp_path_factory.mktemp("local"), local_rebirth=True)


def whole_batch_network():
    network = parallel.DigitsNetwork(TINY)
    split, _, _ = train_digits.load_splits(TINY.seed)
    return network, torch.from_numpy(split.images[: TINY.subset]), torch.from_numpy(split.labels[: TINY.subset])


def whole_batch_loss(network, images, labels, shards):
    batch = torch.cat(shards)
    logits, _ = network(images[batch])
    return torch.nn.functional.cross_entropy(logits, labels[batch])


def close_fraction(actual, expected):
    """The fraction of elements equal to float32 rounding (relative to the tensor's largest)."""
    scale = float(expected.abs().max()) or 1.0
    return float(((actual - expected).abs() <= 1e-5 * scale).float().mean())


def test_averaged_gradient_of_one_step_is_that_of_the_whole_batch(shared_counts):
    first, second = shared_counts
    network, images, labels = whole_batch_network()
    shards = [first["first_epoch_batches"][0], second["first_epoch_batches"][0]]
    whole_batch_loss(network, images, labels, shards).backward()
    for name, parameter in network.named_parameters():
        averaged = first["first_gradients"][name]
        assert torch.equal(averaged, second["first_gradients"][name]), name
        scale = float(parameter.grad.abs().max())
        torch.testing.assert_close(averaged, parameter.grad, rtol=0, atol=5e-6 * scale + 1e-9, msg=name)


def test_ranks_reborn_the_same_neurons_and_stay_bit_identical(shared_counts):
    first, second = shared_counts
    assert sum(len(reborn) for reborn in first["reborn"]) > 0  # rebirth happened, so the test means something
    assert first["reborn"] == second["reborn"]
    assert first["totals"] == second["totals"] == list(np.cumsum([len(r) for r in first["reborn"]]))
    assert first["digests"] == second["digests"]  # parameters and optimiser moments, after every epoch


def test_several_steps_on_two_ranks_are_the_steps_on_the_whole_batches(shared_counts):
    """Equal across ranks is not enough: replicas sharing one storage would agree, with every update
    applied twice. The parameters must be those of one process taking the same global batches."""
    first, second = shared_counts
    network, images, labels = whole_batch_network()
    optimiser = parallel.make_optimiser(network, TINY)
    for shards in zip(first["first_epoch_batches"], second["first_epoch_batches"]):
        loss = whole_batch_loss(network, images, labels, shards)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    assert len(first["first_epoch_batches"]) >= 3
    for name, parameter in network.named_parameters():
        # Adam divides by the gradient's own size, so a gradient that rounding moves across zero
        # moves its element by a whole step: almost every element, not every one, must agree.
        assert close_fraction(first["before_first_rebirth"][name], parameter.detach()) > 0.97, name


def test_rebirth_from_local_counts_lets_the_replicas_drift(local_counts):
    first, second = local_counts
    assert first["reborn"] != second["reborn"]
    assert first["digests"][-1] != second["digests"][-1]


def test_a_failing_rank_fails_the_launch_with_its_error(tmp_path):
    with pytest.raises(Exception, match="rank 1 failed on purpose"):
        parallel.launch(parallel.ParallelSettings(network=TINY, processes=2, fail_on_rank=1))


def test_rebirth_revives_neurons_instead_of_reviving_the_same_ones_each_epoch(tmp_path):
    """The example's own network: the neurons it reinitialises start firing and stay firing, so the
    count falls (it stayed at five, the same five, every epoch when rebirth left their decay at 1)."""
    settings = replace(train_digits.Settings(), epochs=14)
    parallel.launch(parallel.ParallelSettings(network=settings, processes=2, record=str(tmp_path)))
    reborn = torch.load(tmp_path / "rank0.pt")["reborn"]
    counts = [len(neurons) for neurons in reborn]
    assert sum(counts[:6]) > 4 * sum(counts[-6:]), counts
    assert max(Counter(n for neurons in reborn for n in neurons).values()) <= len(reborn) // 2, reborn


EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "train_digits_parallel.py"
SMALL = ["--hidden", "32", "--steps", "8", "--subset", "96", "--batch", "32", "--epochs", "4"]


def run_example(*arguments, env=None, check=True):
    done = subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True, text=True, timeout=600,
                          env=env)
    if check:
        assert done.returncode == 0, done.stderr[-3000:]
    return done


def epoch_lines(output):
    """The epoch lines without their times (the only part of a run's output that may differ)."""
    return [re.sub(r"\d+\.\d+ s", "", line) for line in output.splitlines() if line.startswith("epoch")]


def final_hash(output):
    return re.search(r"sha256 ([0-9a-f]{64}) on every rank", output)[1]


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    directory = tmp_path_factory.mktemp("uninterrupted")
    return directory, run_example("--processes", "2", *SMALL, "--checkpoint-dir", str(directory)).stdout


def test_a_killed_run_resumed_prints_the_uninterrupted_epoch_lines_and_hash(tmp_path, uninterrupted):
    _, expected = uninterrupted
    killed = run_example("--processes", "2", *SMALL, "--checkpoint-dir", str(tmp_path), "--fail-at-epoch", "3",
                         check=False)
    assert killed.returncode != 0 and "rank 1 failed on purpose" in killed.stderr
    resumed = run_example("--processes", "2", *SMALL, "--checkpoint-dir", str(tmp_path), "--resume").stdout
    assert "resumed after epoch 2" in resumed
    assert epoch_lines(killed.stdout) + epoch_lines(resumed) == epoch_lines(expected)
    assert len(epoch_lines(expected)) == 4
    assert final_hash(resumed) == final_hash(expected)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["epoch-0003.pt", "epoch-0004.pt", "model.pt"]


def test_torchrun_restarting_the_job_resumes_it(tmp_path, uninterrupted):
    _, expected = uninterrupted
    done = subprocess.run(
        [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc-per-node", "2", "--max-restarts", "1",
         str(EXAMPLE), *SMALL, "--checkpoint-dir", str(tmp_path), "--fail-at-epoch", "3"],
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "resumed after epoch 2" in done.stdout
    assert epoch_lines(done.stdout) == epoch_lines(expected)
    assert final_hash(done.stdout) == final_hash(expected)


def test_a_checkpoint_of_other_settings_is_refused_on_resume(tmp_path, uninterrupted):
    """A --seed 1 checkpoint must not go on under --seed 0 (nor under another size or rate)."""
    directory, _ = uninterrupted
    for copied in directory.glob("epoch-*.pt"):
        (tmp_path / copied.name).write_bytes(copied.read_bytes())
    done = run_example("--processes", "2", *SMALL, "--seed", "1", "--checkpoint-dir", str(tmp_path), "--resume",
                       check=False)
    assert done.returncode != 0
    assert "was written by a run of other settings (seed=0 there, 1 here): resume with the same settings" in done.stderr


def test_a_fresh_run_refuses_a_directory_holding_another_runs_checkpoints(uninterrupted):
    directory, _ = uninterrupted
    done = run_example("--processes", "2", *SMALL, "--checkpoint-dir", str(directory), check=False)
    assert done.returncode != 0
    assert "holds the checkpoints of an earlier run (on rank(s) 0, 1): pass --resume" in done.stderr


def test_the_kept_model_loads_on_one_process_with_the_accuracy_the_ranks_evaluated_together(uninterrupted):
    directory, output = uninterrupted
    network = parallel.load_trained(directory / "model.pt")
    _, _, test = train_digits.load_splits(network.settings.seed)
    with torch.no_grad():
        logits, _ = network(torch.from_numpy(test.images))
    single_process = float((logits.argmax(dim=1).numpy() == test.labels).mean())
    assert output.splitlines()[-1] == f"test accuracy {single_process:.3f}"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_ranks_started_with_different_seeds_both_stop_naming_the_seed():
    port = str(free_port())
    ranks = []
    for rank, seed in enumerate((0, 1)):
        env = dict(os.environ, RANK=str(rank), WORLD_SIZE="2", MASTER_ADDR="127.0.0.1", MASTER_PORT=port)
        ranks.append(subprocess.Popen([sys.executable, str(EXAMPLE), *SMALL, "--seed", str(seed)], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for rank in ranks:
        _, errors = rank.communicate(timeout=600)
        assert rank.returncode != 0
        assert "the ranks of this run disagree" in errors
        assert "seed: 0 on rank 0; 1 on rank 1" in errors


def test_no_epochs_keeps_the_initial_values_and_evaluates_them(tmp_path):
    output = run_example("--processes", "2", *SMALL[:-2], "--epochs", "0", "--checkpoint-dir", str(tmp_path)).stdout
    assert "kept the initial values" in output and output.splitlines()[-1].startswith("test accuracy 0.")
    network = parallel.load_trained(tmp_path / "model.pt")
    fresh = parallel.DigitsNetwork(network.settings)
    assert all(torch.equal(a, b) for a, b in zip(network.state_dict().values(), fresh.state_dict().values()))


def test_a_rank_whose_others_never_come_ends_after_its_timeout():
    """--timeout bounds the wait for the other ranks (the rendezvous here): one rank of two, started
    alone with a 3 s timeout, ends within seconds naming the address, not after 130 s."""
    port = str(free_port())
    env = dict(os.environ, RANK="1", WORLD_SIZE="2", MASTER_ADDR="127.0.0.1", MASTER_PORT=port)
    with socket.socket() as silent:  # a listener that accepts and never answers
        silent.bind(("127.0.0.1", int(port)))
        silent.listen()
        started = time.monotonic()
        done = subprocess.run([sys.executable, str(EXAMPLE), *SMALL, "--timeout", "3"], env=env, capture_output=True,
                              text=True, timeout=120)
    assert done.returncode != 0 and time.monotonic() - started < 60
    assert f"no rendezvous at 127.0.0.1:{port} within 13 s" in done.stderr


@pytest.mark.parametrize("environ, address, warned", [
    ({"WORLD_SIZE": "4", "LOCAL_WORLD_SIZE": "2"}, "127.0.1.1", True),
    ({"WORLD_SIZE": "4", "LOCAL_WORLD_SIZE": "2", "GLOO_SOCKET_IFNAME": "eth0"}, "127.0.1.1", False),
    ({"WORLD_SIZE": "4", "LOCAL_WORLD_SIZE": "2"}, "10.0.0.5", False),
    ({"WORLD_SIZE": "2", "LOCAL_WORLD_SIZE": "2"}, "127.0.0.1", False),  # one host: loopback is right
], ids=["loopback across hosts", "interface chosen", "routable address", "one host"])
def test_a_loopback_address_across_hosts_is_named_before_the_rendezvous(environ, address, warned):
    warning = parallel.loopback_warning(environ, lambda: address)
    assert (warning is not None) == warned
    if warned:
        assert f"resolves to {address}" in warning and "set GLOO_SOCKET_IFNAME" in warning


class ShardedNet(torch.nn.Module):
    """Every layer with learned parameters of its own, per neuron (FSDP2 refuses 0-d parameters)."""

    def __init__(self):
        super().__init__()
        from quorvel_nn.torch import Leaky, RLeaky, SpikeLinear, Synaptic

        self.fc1 = SpikeLinear(20, 16)
        self.lif = Leaky(torch.full((16,), 0.9), torch.full((16,), 0.5), learn_beta=True, learn_threshold=True)
        self.fc2 = torch.nn.Linear(16, 12)
        self.syn = Synaptic(torch.full((12,), 0.7), torch.full((12,), 0.9), torch.full((12,), 0.5), learn_alpha=True,
                            learn_beta=True, learn_threshold=True)
        self.fc3 = torch.nn.Linear(12, 8)
        self.rec = RLeaky(torch.full((8,), 0.9), 8, 0.5, learn_beta=True)

    def forward(self, x):
        spikes, _ = self.lif(self.fc1(x))
        spikes, _, _ = self.syn(self.fc2(spikes))
        _, membranes = self.rec(self.fc3(spikes))
        return membranes.sum(0)


def sharded_data():
    generator = torch.Generator().manual_seed(1)
    return (torch.rand(30, 8, 20, generator=generator) < 0.2).float(), torch.randn(8, 8, generator=generator)


def sharded_loss(net, x, y):
    return ((net(x) - y) ** 2).sum() / 8


def fully_sharded_rank(rank, world, rendezvous, result):
    from torch.distributed.fsdp import fully_shard

    dist.init_process_group("gloo", init_method=rendezvous, rank=rank, world_size=world)
    try:
        torch.manual_seed(0)
        net = ShardedNet()
        for module in (net.fc1, net.lif, net.syn, net.rec):
            fully_shard(module)
        fully_shard(net)
        x, y = sharded_data()
        rows = slice(rank * 8 // world, (rank + 1) * 8 // world)
        for _ in range(2):  # the second step regathers what the first one's backward freed
            (sharded_loss(net, x[:, rows], y[rows]) * world).backward()  # FSDP averages over the ranks
        gradients = {name: parameter.grad.full_tensor() for name, parameter in net.named_parameters()}
        if rank == 0:
            torch.save(gradients, result)
    finally:
        dist.destroy_process_group()


def test_fsdp2_shards_every_layer_with_the_gradients_of_one_process(tmp_path):
    """fully_shard frees each parameter's storage after its backward by resizing it; the layers
    must not pin it (Tensor.numpy() did: 'Trying to resize storage that is not resizable')."""
    result = tmp_path / "gradients.pt"
    torch.multiprocessing.spawn(fully_sharded_rank, args=(2, (tmp_path / "rendezvous").as_uri(), str(result)),
                                nprocs=2, join=True)
    sharded = torch.load(result)
    torch.manual_seed(0)
    net = ShardedNet()
    x, y = sharded_data()
    for _ in range(2):
        sharded_loss(net, x, y).backward()
    assert set(sharded) == {name for name, _ in net.named_parameters()}
    for name, parameter in net.named_parameters():
        scale = float(parameter.grad.abs().max())
        torch.testing.assert_close(sharded[name], parameter.grad, rtol=1e-5, atol=1e-5 * scale)


@pytest.mark.parametrize("spoil", ["truncated", "misnamed copy"])
def test_a_resume_passes_over_a_checkpoint_that_is_not_what_its_name_says(tmp_path, uninterrupted, spoil):
    """A newest checkpoint cut short, or a copy of epoch 3 named epoch 9999, is passed over with a
    warning for the intact one before it; the run then goes on from there bit for bit, and the
    pruning keeps the checkpoint it resumed from."""
    directory, expected = uninterrupted
    for copied in directory.glob("epoch-*.pt"):
        (tmp_path / copied.name).write_bytes(copied.read_bytes())
    if spoil == "truncated":
        newest = tmp_path / "epoch-0004.pt"
        newest.write_bytes(newest.read_bytes()[:1000])
    else:
        (tmp_path / "epoch-0004.pt").unlink()
        (tmp_path / "epoch-9999.pt").write_bytes((tmp_path / "epoch-0003.pt").read_bytes())
    done = run_example("--processes", "2", *SMALL, "--checkpoint-dir", str(tmp_path), "--resume")
    assert "resumed after epoch 3" in done.stdout
    assert "warning: " in done.stderr and ("cannot be read" in done.stderr or "records epoch 3, not 9999" in done.stderr)
    assert epoch_lines(done.stdout) == epoch_lines(expected)[3:]
    assert final_hash(done.stdout) == final_hash(expected)
    assert sorted(p.name for p in tmp_path.glob("epoch-*.pt")) == ["epoch-0003.pt", "epoch-0004.pt"]


def test_a_directory_that_cannot_be_written_fails_before_the_first_epoch(tmp_path):
    """A checkpoint directory inside a file (unwritable even for root) is refused before any epoch."""
    (tmp_path / "file").write_bytes(b"")
    done = run_example("--processes", "2", *SMALL, "--checkpoint-dir", str(tmp_path / "file" / "run"), check=False)
    assert done.returncode != 0 and "cannot write checkpoints to" in done.stderr
    assert not epoch_lines(done.stdout)
