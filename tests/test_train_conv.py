"""The convolutional example: its events are what it says, its network is snntorch's tutorial
network (the per-step loop gives snntorch's spikes and membranes bit for bit, the whole-sequence
form its spikes, both its gradients within float32 rounding of its autograd), and a short run
learns."""

import pytest

torch = pytest.importorskip("torch")

import train_conv  # noqa: E402


def test_the_events_are_sparse_two_polarity_frames_fixed_by_the_seed():
    events, labels = train_conv.event_frames(3, 10, seed=4)
    assert events.shape == (10, 30, 2, 34, 34) and events.dtype == torch.float32
    assert set(events.unique().tolist()) == {0.0, 1.0} and 0.002 < float(events.mean()) < 0.1
    assert torch.bincount(labels).tolist() == [3] * 10
    again = train_conv.event_frames(3, 10, seed=4)
    assert torch.equal(events, again[0]) and torch.equal(labels, again[1])


def test_both_forms_are_snntorchs_tutorial_network():
    snn = pytest.importorskip("snntorch")
    from snntorch import surrogate, utils
    from torch import nn

    events, labels = train_conv.event_frames(2, 12, seed=1)
    torch.manual_seed(0)
    sequence = train_conv.network("m")
    with torch.no_grad():  # weights strong enough that every layer spikes
        for module in sequence.modules():
            if isinstance(module, (nn.Conv2d, nn.Linear)):
                module.weight.mul_(4.0)
    loop = train_conv.network("s")
    loop.load_state_dict({key.replace(".module", ""): value for key, value in sequence.state_dict().items()})

    def leaky(**kept):
        return snn.Leaky(beta=0.5, spike_grad=surrogate.atan(), init_hidden=True, **kept)
    theirs = nn.Sequential(nn.Conv2d(2, 12, 5), nn.MaxPool2d(2), leaky(), nn.Conv2d(12, 32, 5), nn.MaxPool2d(2),
                           leaky(), nn.Flatten(), nn.Linear(800, 10), leaky(output=True))
    theirs.load_state_dict(loop.state_dict())

    spikes, membranes = sequence(events)
    train_conv.utils.reset(loop)
    ours = [torch.stack(values) for values in zip(*(loop(step) for step in events))]
    utils.reset(theirs)
    expected = [torch.stack(values) for values in zip(*(theirs(step) for step in events))]
    assert 0 < float(expected[0].detach().mean()) < 1
    # The per-step loop runs snntorch's own operations on each step: its bits. The whole sequence runs
    # each convolution and Linear over T * B rows at once, whose products torch may round otherwise
    # (on two threads the Linear's do): the same spikes, the membranes within that rounding.
    assert all(torch.equal(value, reference) for value, reference in zip(ours, expected))
    assert torch.equal(spikes, expected[0])
    torch.testing.assert_close(membranes, expected[1], rtol=0, atol=1e-5)
    for net, counts in ((sequence, spikes.sum(0)), (loop, ours[0].sum(0)), (theirs, expected[0].sum(0))):
        nn.functional.cross_entropy(counts, labels).backward()
    for mine, reference in zip((sequence, loop), (theirs, theirs)):
        for (name, parameter), their_parameter in zip(mine.named_parameters(), reference.parameters()):
            torch.testing.assert_close(parameter.grad, their_parameter.grad, rtol=1e-4, atol=1e-6, msg=name)


def test_a_short_run_learns_far_beyond_chance():
    result = train_conv.main(["--epochs", "6", "--samples", "40", "--steps", "10", "--batch", "32",
                              "--learning-rate", "1e-2", "--threads", "2"])
    assert result["accuracy"] > 0.3  # chance is 0.1
