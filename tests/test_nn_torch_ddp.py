"""Data-parallel training of the digits network (examples/train_digits_parallel.py) on two local
processes over gloo: DDP's averaged gradient is the whole batch's, every rank keeps the same
parameters through rebirth (and would not with rebirth from local counts), and a rank that fails
fails the launch."""

from dataclasses import replace

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("sklearn")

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
