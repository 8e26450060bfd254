"""The spike-train example: its data are what it says (one spike per input neuron and sample,
classes told apart only by their times), a short run learns far beyond chance, and the snntorch
network it compares with starts from the same weights and computes the same logits."""

import pytest

torch = pytest.importorskip("torch")

import train_spike_trains  # noqa: E402


def test_each_input_neuron_fires_once_per_sample_and_the_data_are_fixed():
    spikes, labels = train_spike_trains.spike_time_manifolds(20, 12, 50, 2.0, seed=3)
    assert spikes.shape == (50, 200, 12) and labels.shape == (200,)
    assert torch.equal(spikes.sum(0), torch.ones(200, 12))
    assert torch.bincount(labels).tolist() == [20] * 10
    again = train_spike_trains.spike_time_manifolds(20, 12, 50, 2.0, seed=3)
    assert torch.equal(spikes, again[0]) and torch.equal(labels, again[1])


def test_a_short_run_learns_far_beyond_chance():
    result = train_spike_trains.main(["--epochs", "8", "--samples", "100", "--batch", "32", "--threads", "2"])
    assert result["accuracy"] > 0.3  # chance is 0.1


def test_the_snntorch_network_starts_from_the_same_weights_and_logits():
    pytest.importorskip("snntorch")
    torch.manual_seed(0)
    network = train_spike_trains.Network(30, 16)
    theirs = train_spike_trains.snntorch_network(network)
    spikes, _ = train_spike_trains.spike_time_manifolds(4, 30, 40, 1.0, seed=1)
    with torch.no_grad():
        torch.testing.assert_close(network(spikes), theirs(spikes), rtol=0, atol=1e-5)
