"""`SpikeLinear`: an `nn.Linear` for inputs of 0s and 1s, whose products are sums of the weight
columns the ones select (`nn/spike_product.hpp`), natively, forwards and for the weight's gradient."""

from __future__ import annotations

from typing import Any, Callable, cast

import numpy as np
import torch
from numpy.typing import NDArray
from torch import Tensor, nn
from torch.autograd.function import once_differentiable
from torch.nn import functional

from quorvel_nn import _native
from quorvel_nn.torch._native_views import numpy_view, pass_threads, refuse_transforms, tensor_of, threads_setting
from quorvel_nn.torch._operators import LIBRARY, compiling

__all__ = ["DENSE_ABOVE", "SpikeLinear"]

# The input density above which torch's dense product is faster than the selected sums: between 10
# and 20 % at [100, 128, 700] -> 256, forward+backward, on 1 and 6 threads
# (bench/bench_spike_linear.py, bench/results/spike_linear.md).
DENSE_ABOVE = 0.15
# At most this many rows, evenly spaced, give the density the choice is made on.
DENSITY_SAMPLE_ROWS = 256
# Ones per input (rows times density) at most which the sums read W as torch keeps it rather than
# transposing it first: the transpose costs about as much as summing a few ones per input
# (bench/bench_spike_linear.py --wide, bench/results/spike_linear_wide.md, nn/README.md).
GATHER_BELOW = 4.0


def _sample_density(rows: Tensor) -> float:
    """The density of a fixed sample of the rows (R, K), a function of the input alone, so that the
    same input always takes the same route (counted natively: a torch operation would wake torch's
    threads, which then spin on the cores the passes run on)."""
    sample = rows[::max(1, rows.shape[0] // DENSITY_SAMPLE_ROWS)]
    return _native.count_nonzero(numpy_view(sample, "input")) / sample.numel()


def _sums_apply(rows: Tensor, weight: Tensor, dense_above: float, threads: int) -> bool:
    """Whether the forward summed: an input of density at most `dense_above`, and every weight
    finite. A NaN or infinite weight reaches every output in torch's product (0 times it is NaN)
    but only the rows that select it in the sums, so such a layer takes torch's product, as
    `nn.Linear` computes it."""
    return (rows.numel() > 0 and _sample_density(rows) <= dense_above
            and _native.all_finite(numpy_view(weight, "weight"), pass_threads(threads)))


class _TransposeCache:
    """W^T of a layer's last call on the transposed route and a copy of the W it was made from,
    reused while W holds the same bits. W is compared in full, so that no change to it goes
    unseen, tracked by autograd or not (`weight.data` edits included): a per-step loop calls the
    layer T times with one W, and the comparison costs a fraction of the transpose."""

    def __init__(self) -> None:
        self.source: NDArray[np.float32] | None = None
        self.columns: NDArray[np.float32] | None = None

    # Pickled and copied empty: it is the layer's scratch, not its state.
    def __getstate__(self) -> dict[str, Any]:
        return {}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__()  # type: ignore[misc]

    def columns_of(self, weight: Tensor, threads: int) -> NDArray[np.float32] | None:
        view = numpy_view(weight, "weight")
        if self.source is not None and _native.same_bits(self.source, view):
            return self.columns
        columns = _native.transposed(view, threads)
        self.source, self.columns = (None, None) if columns is None else (view.copy(), columns)
        return columns


def _forward(rows: Tensor, weight: Tensor, bias: Tensor | None, dense_above: float,
             threads: int, cache: _TransposeCache | None = None) -> tuple[Tensor, bool]:
    """y = rows W^T + b for rows (R, K), and whether it was the selected sums: b, then the columns
    of W the ones of each row select, in ascending order. Inputs that are not all 0/1, dense ones,
    and weights that are not all finite (`_sums_apply`) take torch's product. The sums read W as
    torch keeps it where the rows hold few ones in all (GATHER_BELOW), else its transpose (kept
    in `cache` between calls where one is given); both give the same bits."""
    density = _sample_density(rows) if rows.numel() > 0 else 1.0
    if density <= dense_above:
        count = pass_threads(threads)
        spikes, bias_view = numpy_view(rows, "input"), None if bias is None else numpy_view(bias, "bias")
        # Each None where a spike is not 0 or 1 or a weight not finite (checked as W is read).
        if density * rows.shape[0] <= GATHER_BELOW:
            product = _native.spike_product_gathered(spikes, numpy_view(weight, "weight"), bias_view, count)
        else:
            columns = (cache.columns_of(weight, count) if cache is not None
                       else _native.transposed(numpy_view(weight, "weight"), count))
            product = None if columns is None else _native.spike_product(spikes, columns, bias_view, count)
        if product is not None:
            return tensor_of(product), True
    return functional.linear(rows.detach(), weight.detach(), None if bias is None else bias.detach()), False


def _backward(grad: Tensor, rows: Tensor, weight: Tensor, summed: bool, wanted: tuple[bool, bool, bool],
              threads: int) -> tuple[Tensor | None, Tensor | None, Tensor | None]:
    """dL/d(rows, weight, bias) from dL/dy (R, N), as wanted: from the same selection as the
    forward's where it summed (dL/dW row n the sum of dL/dy[:, n]'s selected entries, in ascending
    r; dL/db the rows' float64 sum in ascending r; dL/drows by the package's dense product, in ascending n),
    else torch's products."""
    grad = grad.contiguous()
    count = pass_threads(threads)
    grad_view = numpy_view(grad, "grad_output")
    grad_weight = None
    if summed and wanted[1]:
        selected = _native.spike_weight_gradient(numpy_view(rows, "input"), grad_view, count)
        summed = selected is not None  # None: not 0s and 1s, which only the operators' route meets here
        grad_weight = None if selected is None else tensor_of(selected).t()
    if not summed:
        return (grad @ weight.detach() if wanted[0] else None, grad.t() @ rows.detach() if wanted[1] else None,
                grad.sum(0) if wanted[2] else None)
    grad_rows = tensor_of(_native.dense_product(grad_view, numpy_view(weight.detach().contiguous(), "weight"),
                                                count)) if wanted[0] else None
    grad_bias = tensor_of(_native.row_sum(grad_view, count)) if wanted[2] else None
    return grad_rows, grad_weight, grad_bias


class _SpikeLinearFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx: Any, rows: Tensor, weight: Tensor, bias: Tensor | None, dense_above: float,
                threads: int, cache: _TransposeCache) -> Tensor:
        out, summed = _forward(rows, weight, bias, dense_above, threads, cache)
        ctx.save_for_backward(rows, weight)
        ctx.summed, ctx.threads, ctx.has_bias = summed, threads, bias is not None
        return out

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad: Tensor) -> tuple[Any, ...]:
        rows, weight = ctx.saved_tensors
        wanted = (ctx.needs_input_grad[0], ctx.needs_input_grad[1], ctx.has_bias and ctx.needs_input_grad[2])
        return (*_backward(grad, rows, weight, ctx.summed, wanted, ctx.threads), None, None, None)


_apply = cast(Callable[..., Tensor], _SpikeLinearFunction.apply)


# The same passes as operators, for torch.compile (`_operators`); the backward finds the forward's
# route again from the input, by the same rule.
@torch.library.custom_op(f"{LIBRARY}::spike_linear", mutates_args=())
def _spike_linear_operator(rows: Tensor, weight: Tensor, bias: Tensor | None, dense_above: float,
                           threads: int) -> Tensor:
    return _forward(rows, weight, bias, dense_above, threads)[0].clone()


@_spike_linear_operator.register_fake
def _(rows: Tensor, weight: Tensor, *_: object) -> Tensor:
    return rows.new_empty((rows.shape[0], weight.shape[0]))


@torch.library.custom_op(f"{LIBRARY}::spike_linear_backward", mutates_args=())
def _spike_linear_backward_operator(grad: Tensor, rows: Tensor, weight: Tensor, dense_above: float,
                                    threads: int) -> tuple[Tensor, Tensor, Tensor]:
    grads = _backward(grad, rows, weight, _sums_apply(rows, weight, dense_above, threads), (True, True, True),
                      threads)
    return tuple(g.contiguous() for g in grads)  # type: ignore[return-value, union-attr]


@_spike_linear_backward_operator.register_fake
def _(grad: Tensor, rows: Tensor, weight: Tensor, *_: object) -> tuple[Tensor, Tensor, Tensor]:
    return rows.new_empty(rows.shape), weight.new_empty(weight.shape), weight.new_empty(weight.shape[:1])


def _setup(ctx: Any, inputs: tuple[Any, ...], output: Tensor) -> None:
    rows, weight, bias, dense_above, threads = inputs
    ctx.save_for_backward(rows, weight)
    ctx.rest = (dense_above, threads)
    ctx.has_bias = bias is not None


def _operator_backward(ctx: Any, grad: Tensor) -> tuple[Any, ...]:
    rows, weight = ctx.saved_tensors
    grad_rows, grad_weight, grad_bias = _spike_linear_backward_operator(grad, rows, weight, *ctx.rest)
    return grad_rows, grad_weight, grad_bias if ctx.has_bias else None, None, None


_spike_linear_operator.register_autograd(_operator_backward, setup_context=_setup)


class SpikeLinear(nn.Linear):
    """`nn.Linear(in_features, out_features, bias)` for inputs of spikes, 0s and 1s, of any shape
    `[*, in_features]` (time-major `[T, B, D]` from the neuron layers goes in without a copy): the
    same parameters, initialisation and `state_dict` keys (an `nn.Linear`'s loads, and this is one).

    Each output row is the bias, then the columns of the weight that the row's ones select, added in
    ascending order, one float32 addition each: the same bits on every thread count, within float32
    rounding of the dense product. Backwards, dL/dweight is summed from the same selection (its
    column k the sum of the output gradients where input k is 1, in ascending row order), dL/dbias
    the output gradients' float64 sum in row order, and dL/dinput, only where the input requires grad, a
    dense product of the package's own (each element summed over the outputs in ascending order, no
    fused multiply-add). An input denser than `dense_above` (measured on a fixed sample of its
    rows; 15 %, about where torch's dense product becomes the faster), and an input that is not all
    0s and 1s, takes torch's dense product, as `nn.Linear` does, forwards and backwards: such
    inputs are computed, never refused. A layer or input in another dtype than float32 or on
    another device, and a call under autocast, is `nn.Linear`'s call (its result dtype, its
    errors). `threads` for the native passes (torch's count when None).
    """

    def __init__(self, in_features: int, out_features: int, bias: bool = True, *, dense_above: float = DENSE_ABOVE,
                 threads: int | None = None, device: Any = None, dtype: Any = None) -> None:
        super().__init__(in_features, out_features, bias, device=device, dtype=dtype)
        if not 0.0 <= dense_above <= 1.0:
            raise ValueError(f"dense_above must be a density in [0, 1], got {dense_above!r}")
        threads_setting(threads)
        self.dense_above, self.threads = float(dense_above), threads
        self._transpose_cache = _TransposeCache()

    def forward(self, input: Tensor) -> Tensor:
        if input.dim() == 0 or input.shape[-1] != self.in_features:
            raise ValueError(f"input must have in_features = {self.in_features} as its last dimension, got shape "
                             f"{tuple(input.shape)}")
        if not self._native_applies(input):
            return functional.linear(input, self.weight, self.bias)
        rows = input.reshape(-1, self.in_features)
        threads = threads_setting(self.threads)
        out: Tensor
        if compiling():
            out = _spike_linear_operator(rows, self.weight, self.bias, self.dense_above, threads)
        elif torch.is_grad_enabled() and any(t is not None and t.requires_grad for t in (rows, self.weight, self.bias)):
            refuse_transforms(rows, self.weight, self.bias)
            out = _apply(rows, self.weight, self.bias, self.dense_above, threads, self._transpose_cache)
        else:
            out = _forward(rows, self.weight, self.bias, self.dense_above, threads, self._transpose_cache)[0]
        return out.reshape(*input.shape[:-1], self.out_features)

    def _native_applies(self, input: Tensor) -> bool:
        """Whether the native passes serve this call: float32 CPU tensors outside autocast. Other
        dtypes and devices, and autocast (which runs nn.Linear in its lower precision), are
        nn.Linear's own call, its errors included."""
        return (input.dtype == torch.float32 and self.weight.dtype == torch.float32 and input.is_cpu
                and self.weight.is_cpu and not torch.is_autocast_enabled("cpu"))

    def extra_repr(self) -> str:
        return f"{super().extra_repr()}, dense_above={self.dense_above}"
