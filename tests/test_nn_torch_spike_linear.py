"""quorvel_nn.torch.SpikeLinear against nn.Linear: forward and every gradient against float64 within
float32 rounding, sparse and dense inputs, every shape and layout the layers produce; the same bits
on any thread count; inputs that are not spikes computed densely; state_dict both ways;
torch.compile."""

import copy
import pickle

import pytest

from helpers import same_bits

torch = pytest.importorskip("torch")

from quorvel_nn.torch import Leaky, SpikeLinear  # noqa: E402


def spikes(shape, density, seed):
    generator = torch.Generator().manual_seed(seed)
    return (torch.rand(shape, generator=generator) < density).float()


def layouts(x):
    """The input as given, time-major [T, B, D] seen through a transpose, and non-contiguous rows."""
    return {"contiguous": x, "transposed": x.transpose(0, 1).contiguous().transpose(0, 1),
            "strided": torch.cat([x, x], dim=-1)[..., ::2]}


@pytest.mark.parametrize("density", [0.0, 0.01, 0.05, 0.5, 1.0])
@pytest.mark.parametrize("shape", [(30, 8, 40), (200, 40)], ids=["[T, B, D]", "[N, D]"])
@pytest.mark.parametrize("layout", ["contiguous", "transposed", "strided"])
@pytest.mark.parametrize("bias", [True, False])
def test_forward_and_gradients_against_float64(density, shape, layout, bias):
    torch.manual_seed(1)
    layer = SpikeLinear(shape[-1], 24, bias=bias)
    reference = torch.nn.Linear(shape[-1], 24, bias=bias, dtype=torch.float64)
    reference.load_state_dict({k: v.double() for k, v in layer.state_dict().items()})
    x = layouts(spikes(shape, density, 2))[layout].requires_grad_()
    x64 = x.detach().double().requires_grad_()
    out, want = layer(x), reference(x64)
    grad = torch.randn(out.shape, generator=torch.Generator().manual_seed(3))
    out.backward(grad)
    want.backward(grad.double())
    pairs = [(out, want), (x.grad, x64.grad), (layer.weight.grad, reference.weight.grad)]
    if bias:
        pairs.append((layer.bias.grad, reference.bias.grad))
    for got, expected in pairs:
        torch.testing.assert_close(got.double(), expected, rtol=1e-5, atol=1e-5)


def test_the_sums_are_the_selected_columns_in_order_and_the_same_bits_on_any_thread_count():
    torch.manual_seed(4)
    x = spikes((50, 16, 64), 0.05, 5)
    results = []
    for threads in (1, 3, 8):
        layer = SpikeLinear(64, 32, threads=threads)
        layer.load_state_dict(SpikeLinear(64, 32).state_dict() if not results else results[0][0])
        x_grad = x.clone().requires_grad_()
        out = layer(x_grad)
        out.backward(torch.ones_like(out))
        results.append((layer.state_dict(), out.detach(), x_grad.grad, layer.weight.grad, layer.bias.grad))
    for other in results[1:]:
        for a, b in zip(results[0][1:], other[1:]):
            assert same_bits(a, b)
    # Row 0 by hand: the bias, then each selected column, one float32 addition at a time.
    state, out = results[0][0], results[0][1]
    row = state["bias"].clone()
    for k in torch.nonzero(x[0, 0]).flatten().tolist():
        row = row + state["weight"][:, k]
    assert same_bits(out[0, 0], row)


@pytest.mark.parametrize("rows, density", [(3, 0.1), (400, 0.05)], ids=["W as kept (few ones)", "W transposed"])
def test_both_readings_of_the_weight_sum_in_order_on_any_thread_count(rows, density):
    """Few ones in all read W where it lies; more, its transpose: the same additions either way."""
    torch.manual_seed(6)
    x = spikes((rows, 300), density, 7)
    layer = SpikeLinear(300, 20)
    outs = []
    for threads in (1, 4):
        layer.threads = threads
        with torch.no_grad():
            outs.append(layer(x))
    assert same_bits(outs[0], outs[1])
    for r in (0, rows - 1):
        row = layer.bias.detach().clone()
        for k in torch.nonzero(x[r]).flatten().tolist():
            row = row + layer.weight.detach()[:, k]
        assert same_bits(outs[0][r], row)


@pytest.mark.parametrize("change", [
    lambda w: w.data[2, 5].add_(1.0),
    lambda w: w.data[:, 1].copy_(torch.zeros(16)),  # -0.0 to +0.0: row 0 sums -0.0 + w[:, 1] alone
    lambda w: w.copy_(w.clone()),  # the same bits: the kept transpose serves
], ids=["through .data", "a zero's sign", "unchanged"])
def test_a_weight_changed_by_any_means_is_read_again(change):
    """The transposed weight is kept between calls: every change to the weight must reach the next
    call, through .data (which autograd does not see) and down to a zero's sign."""
    torch.manual_seed(8)
    x = spikes((400, 64), 0.05, 9)
    x[0] = 0
    x[0, 1] = 1
    layer = SpikeLinear(64, 16)
    with torch.no_grad():
        layer.bias.fill_(-0.0)
        layer.weight[:, 1] = -0.0
        layer(x)
        change(layer.weight)
        again = layer(x)
    fresh = SpikeLinear(64, 16)
    fresh.load_state_dict(layer.state_dict())
    with torch.no_grad():
        assert same_bits(again, fresh(x))
    # The kept transpose is scratch: a pickled or copied layer carries none of it.
    assert copy.deepcopy(layer)._transpose_cache.source is None
    assert len(pickle.dumps(layer)) < len(pickle.dumps(fresh)) + 1000


@pytest.mark.parametrize("value", [0.5, -1.0, float("nan")])
def test_inputs_that_are_not_spikes_take_the_dense_product(value):
    layer = SpikeLinear(10, 4)
    linear = torch.nn.Linear(10, 4)
    linear.load_state_dict(layer.state_dict())
    x = spikes((6, 10), 0.05, 6)
    x[2, 3] = value
    assert same_bits(layer(x), linear(x))


@pytest.mark.parametrize("weight", [float("nan"), float("inf"), -float("inf")])
def test_a_non_finite_weight_reaches_every_output_as_in_nn_linear(weight):
    """Input 7 is never 1, so the selected sums would never read the weight there; nn.Linear's
    product multiplies it by 0, which makes every output of that row of W NaN. The gradients too."""
    layer = SpikeLinear(10, 4)
    with torch.no_grad():
        layer.weight[0, 7] = weight
    linear = torch.nn.Linear(10, 4)
    linear.load_state_dict(layer.state_dict())
    x = spikes((60, 10), 0.05, 9)
    x[:, 7] = 0.0
    assert 0 < x.mean() < layer.dense_above  # sparse: the sums' route, but for the weight
    got, want = layer(x), linear(x)
    assert got[:, 0].isnan().all()
    assert same_bits(got, want)
    got.sum().backward()
    want.sum().backward()
    assert same_bits(layer.weight.grad, linear.weight.grad) and same_bits(layer.bias.grad, linear.bias.grad)


def test_a_dense_input_takes_torchs_product_and_an_empty_one_is_empty():
    layer = SpikeLinear(10, 4, dense_above=0.2)
    linear = torch.nn.Linear(10, 4)
    linear.load_state_dict(layer.state_dict())
    x = spikes((40, 10), 0.6, 7)
    assert same_bits(layer(x), linear(x))
    assert layer(torch.zeros(0, 3, 10)).shape == (0, 3, 4)


@pytest.mark.parametrize("dtype, autocast", [(torch.float64, False), (torch.bfloat16, False), (torch.float32, True)],
                         ids=["float64", "bfloat16", "autocast bfloat16"])
def test_other_dtypes_and_autocast_are_nn_linears_call(dtype, autocast):
    torch.manual_seed(5)
    ours, theirs = SpikeLinear(40, 7), torch.nn.Linear(40, 7)
    theirs.load_state_dict(ours.state_dict())
    ours, theirs = ours.to(dtype), theirs.to(dtype)
    x = spikes((6, 40), 0.05, 6).to(dtype).requires_grad_()
    results = []
    for layer in (ours, theirs):
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=autocast):
            out = layer(x)
        out.sum().backward()
        results.append((out, x.grad.clone(), layer.weight.grad, layer.bias.grad))
        x.grad = None
    assert results[0][0].dtype == results[1][0].dtype == (torch.bfloat16 if autocast else dtype)
    for got, want in zip(*results):
        assert torch.equal(got, want)


def test_it_is_an_nn_linear_and_state_dicts_load_both_ways():
    torch.manual_seed(8)
    layer = SpikeLinear(12, 5)
    assert isinstance(layer, torch.nn.Linear) and list(layer.state_dict()) == ["weight", "bias"]
    linear = torch.nn.Linear(12, 5)
    layer.load_state_dict(linear.state_dict())
    assert same_bits(layer.weight, linear.weight)
    linear.load_state_dict(SpikeLinear(12, 5).state_dict())
    torch.manual_seed(9)
    a = SpikeLinear(12, 5)
    torch.manual_seed(9)
    b = torch.nn.Linear(12, 5)
    assert same_bits(a.weight, b.weight) and same_bits(a.bias, b.bias)  # the same initialisation


def test_a_network_of_spike_layers_trains_and_compiles_to_the_eager_bits():
    torch._dynamo.reset()
    torch.manual_seed(10)
    network = torch.nn.Sequential(SpikeLinear(30, 16), Leaky(beta=0.9))
    x = spikes((20, 4, 30), 0.1, 11)

    def run(model):
        spikes_out, _ = model(x)
        loss = spikes_out.sum() + network[0].weight.pow(2).sum()
        loss.backward()
        grads = [p.grad.clone() for p in network.parameters()]
        for p in network.parameters():
            p.grad = None
        return [spikes_out.detach(), *grads]

    eager = run(network)
    compiled = run(torch.compile(network, fullgraph=True))
    for a, b in zip(eager, compiled):
        torch.testing.assert_close(a, b, rtol=0, atol=1e-6)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: SpikeLinear(4, 3, dense_above=1.5), r"dense_above must be a density in \[0, 1\], got 1.5"),
        (lambda: SpikeLinear(4, 3)(torch.zeros(2, 5)), r"input must have in_features = 4 as its last dimension"),
        (lambda: SpikeLinear(4, 3, threads=0), r"threads must be a positive int or None"),
    ],
    ids=["density", "features", "threads"],
)
def test_bad_arguments_name_what_to_change(make, message):
    with pytest.raises(ValueError, match=message):
        make()
