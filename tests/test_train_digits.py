"""The training example: a short run on a subset learns far beyond chance, and the
gradients it trains with are those of the loss it reports."""

import numpy as np
import pytest

pytestmark = pytest.mark.kernels

pytest.importorskip("sklearn")

import train_digits  # noqa: E402
from train_digits import Settings, backward, cross_entropy, forward, load_splits, make_network  # noqa: E402


@pytest.mark.parametrize("reset", ["subtract", "zero", "none"])
def test_a_short_run_on_a_subset_beats_chance_by_far(reset):
    outcome = train_digits.train(Settings(epochs=4, subset=300, reset=reset), report=False)
    assert outcome.test_accuracy > 0.6  # chance is 0.1
    assert [r.validation_accuracy for r in outcome.history][outcome.best_epoch - 1] == max(
        r.validation_accuracy for r in outcome.history
    )
    assert outcome.total_reborn == sum(r.reborn for r in outcome.history)


def test_splits_are_fixed_disjoint_and_cover_the_data():
    first, second = load_splits(seed=0), load_splits(seed=0)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a.images, b.images)
    sizes = [len(split.labels) for split in first]
    assert sum(sizes) == 1797 and sizes == [1078, 359, 360]
    rows = {row.tobytes() for split in first for row in split.images}
    assert len(rows) > 1700  # a few digits are pixel-identical, the rest appear once


def test_readout_gradients_match_finite_differences():
    """The spiking layer's surrogate makes its gradients approximate by design; the readout's
    (output weights, biases, decays) are exact and must match the loss the example reports."""
    settings = Settings(hidden=16, steps=6)
    rng = np.random.default_rng(0)
    network = make_network(settings, rng)
    train, _, _ = load_splits(0)
    images, labels = train.images[:20], train.labels[:20]
    gradients = backward(network, images, labels, forward(network, images, settings), settings)
    for name in ("weights_out", "bias_out", "output_logit"):
        parameter = getattr(network, name)
        for index in list(np.ndindex(parameter.shape))[:12]:
            kept = parameter[index]
            losses = []
            for offset in (1e-2, -1e-2):
                parameter[index] = kept + np.float32(offset)
                losses.append(cross_entropy(forward(network, images, settings).logits, labels))
            parameter[index] = kept
            numeric = (losses[0] - losses[1]) / 2e-2
            assert gradients[name][index] == pytest.approx(numeric, rel=2e-2, abs=2e-4), (name, index)
