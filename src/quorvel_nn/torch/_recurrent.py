"""Recurrent leaky integrate-and-fire neurons, as snntorch's `RLeaky(beta, linear_features=D,
all_to_all=True)`: each step's spikes reach the next step's membranes through a D x D linear layer,
computed as the sum of the weight rows that the spikes select. With `all_to_all=False` each neuron's
spike comes back to itself alone, scaled by `V`: snntorch's step, written in its own torch operations
(`_one_to_one_steps`), so its bits and its autograd's gradients; as fast as snntorch, not faster."""

from __future__ import annotations

from typing import Any, Callable, Sequence, cast

import torch
from torch import Tensor, nn

from quorvel_nn import _native
from quorvel_nn.numpy_lif import LifReset
from quorvel_nn.surrogates import SurrogateName
from quorvel_nn.surrogates import surrogate_parameter as parameter_of
from quorvel_nn.torch._kept_states import KeptStates, StepMode, refuse_untaken, snntorch_settings
from quorvel_nn.torch._layer_inputs import read_call, register_parameters, states_rule, summed_like
from quorvel_nn.torch._native_views import (initial_view, numpy_view, pass_threads, sequence_view, tensor_of,
                                            threads_setting)
from quorvel_nn.torch._neuron_routes import NeuronPasses, register_neuron, run_neuron
from quorvel_nn.torch._operators import compiling
from quorvel_nn.torch._surrogate import spike

__all__ = ["RLeaky"]

# What the passes take besides the tensors: reset, surrogate, its parameter, threads (`threads_setting`).
Settings = tuple[str, str, float, int]


def _rleaky_forward(current: Tensor, parameters: Sequence[Tensor], initial: Sequence[Tensor | float],
                    settings: Settings) -> tuple[Tensor, Tensor]:
    """Spikes and membranes `[T, B, D]`: one native pass over the steps (`nn/recurrent_pass.hpp`),
    each step's feedback the bias and the columns of W its previous spikes select, then the step.
    `parameters` are beta, threshold, W and b; `initial` the spikes (a tensor) and membranes before
    the first step."""
    beta, threshold, weight, bias = parameters
    spikes0, membrane0 = initial
    reset, _, _, threads = settings
    spikes, membranes = _native.rleaky_forward(
        numpy_view(current, "current").transpose(1, 0, 2), numpy_view(beta, "beta"), numpy_view(threshold, "threshold"),
        numpy_view(weight, "recurrent.weight"), numpy_view(bias, "recurrent.bias"),
        numpy_view(cast(Tensor, spikes0), "spk"), initial_view(membrane0, "mem"), reset, True, pass_threads(threads))
    return tensor_of(spikes).transpose(0, 1), tensor_of(membranes).transpose(0, 1)


def _rleaky_backward(grads: Sequence[Tensor | None], results: Sequence[Tensor], parameters: Sequence[Tensor],
                     initial: Sequence[Tensor | float],
                     settings: Settings) -> tuple[Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor]:
    """dL/d(current, beta, threshold, recurrent weight, recurrent bias, initial spikes, initial
    membranes), in one native pass from the last step: the reset held, the spikes' gradient reaching
    the step before through W (a dense product per step), W's gradient from the rows its spikes select."""
    reset, surrogate, parameter, threads = settings
    grad_spikes, grad_membranes = grads
    spikes, membranes = results
    beta, threshold, weight, _ = parameters
    spikes0, membrane0 = initial
    gradients = _native.rleaky_backward(
        sequence_view(grad_spikes, "grad_spikes"), sequence_view(grad_membranes, "grad_membranes"),
        numpy_view(spikes, "spikes").transpose(1, 0, 2), numpy_view(membranes, "membranes").transpose(1, 0, 2),
        numpy_view(cast(Tensor, spikes0), "spk"), initial_view(membrane0, "mem"), numpy_view(beta, "beta"),
        numpy_view(threshold, "threshold"), numpy_view(weight, "recurrent.weight"), reset, surrogate, parameter, True,
        pass_threads(threads))
    grad_current, grad_beta, grad_threshold, grad_weight, grad_bias, grad_spikes0, grad_membrane0 = map(
        tensor_of, gradients)
    return (grad_current.transpose(0, 1), summed_like(grad_beta, beta), summed_like(grad_threshold, threshold),
            grad_weight, grad_bias, grad_spikes0, grad_membrane0)


_PASSES = register_neuron(NeuronPasses("rleaky", results=2, parameters=4, states=2, forward=_rleaky_forward,
                                       backward=_rleaky_backward))


class OneToOne(nn.Module):
    """snntorch's `RecurrentOneToOne`: the feedback `spikes * V`. It holds the layer's own `V`, so that
    the state_dict has both of snntorch's keys, `V` and `recurrent.V`."""

    def __init__(self, V: Tensor) -> None:
        super().__init__()
        self.V = V

    def forward(self, spikes: Tensor) -> Tensor:
        return spikes * self.V


def _one_to_one_steps(current: Tensor, spikes: Tensor, mem: Tensor, beta: Tensor, threshold: Tensor,
                      feedback: OneToOne, reset: str, surrogate: str, parameter: float) -> tuple[Tensor, Tensor]:
    """Spikes and membranes `[T, B, D]` of snntorch's RLeaky(all_to_all=False) step by step, in its
    order of operations: the reset from the membrane before (held constant backwards), then
    beta*m + x + V*s, the reset, a spike where m > threshold."""
    all_spikes, all_membranes = [], []
    for step in current:
        fired = (mem - threshold > 0).to(mem.dtype)
        charged = beta * mem + step + feedback(spikes)
        if reset == "subtract":
            mem = charged - fired * threshold
        elif reset == "zero":
            mem = charged - fired * charged
        else:
            mem = charged
        spikes = spike(mem - threshold, cast(SurrogateName, surrogate), parameter)
        all_spikes.append(spikes)
        all_membranes.append(mem)
    return torch.stack(all_spikes), torch.stack(all_membranes)


class RLeaky(KeptStates):
    """Recurrent leaky integrate-and-fire neurons, snntorch's `RLeaky(beta, linear_features=D,
    all_to_all=True)`, on time-major `[T, B, D]` currents or one step `[B, D]`: each step, from the membrane m and spikes s
    of the step before (zeros before the first), r = H(m - threshold) (the reset, held constant
    backwards), c = beta*m + (x + (W s + b)), then m = c - r*threshold (`"subtract"`), m = c - c*r
    (`"zero"`, which snntorch's RLeaky applies to the whole sum) or m = c (`"none"`), and a spike
    where m > threshold. W and b are `recurrent.weight` and
    `recurrent.bias`, an `nn.Linear(D, D)` as in snntorch (the same `state_dict` keys and
    initialisation).

    The feedback W s + b is the sum of the bias and the columns of W that the spikes select, added in
    ascending order of the neuron that spiked, each a float32 addition: so it is not torch's matrix
    product bit for bit, but within float32 rounding of it, and the same on every thread count.
    Spikes are snntorch's wherever no membrane lies within rounding of the threshold. Backwards the
    gradient of the spikes reaches the step before through W (a dense product per step), and W's
    gradient is the sum over the steps of the spikes' selected rows. `beta` and `threshold` are as in
    `Leaky`; `learn_recurrent=False` keeps W and b fixed.

    `all_to_all=False` (with `V`, one number or one per neuron, learned unless `learn_recurrent=False`)
    is snntorch's one-to-one feedback V*s in place of W s + b, computed in torch operations as
    snntorch computes it: its spikes and membranes bit for bit on any shape `[T, B, *shape]`,
    `linear_features` not needed."""

    def __init__(self, beta: float | Tensor, linear_features: int | None = None, threshold: float | Tensor = 1.0,
                 reset: LifReset = "subtract", surrogate: SurrogateName = "atan", alpha: float | None = None,
                 slope: float | None = None, surrogate_parameter: float | None = None, learn_beta: bool = False,
                 learn_threshold: bool = False,
                 learn_recurrent: bool = True, threads: int | None = None, init_hidden: bool = False,
                 output: bool = False, reset_mechanism: LifReset | None = None,
                 spike_grad: Callable[[Tensor], Tensor] | None = None, surrogate_disable: bool = False,
                 reset_delay: bool = True, inhibition: bool = False, state_quant: Any = False,
                 graded_spikes_factor: float = 1.0, all_to_all: bool = True, V: Any = 1.0,
                 step_mode: StepMode = "auto") -> None:
        """snntorch's RLeaky arguments (`reset` or its `reset_mechanism`, `init_hidden`, `output`,
        `spike_grad`; all_to_all linear feedback of `linear_features` neurons), or the surrogate
        gradient `surrogate` of `alpha` or `slope` (or `surrogate_parameter`, as every snntorch-style
        layer takes it); `threads` for the passes; `step_mode`: "auto" (the reading rule below), "s" (every call one step) or "m" (every call a whole
        sequence `[T, B, *shape]`: with `init_hidden=True`, a Sequential of these layers runs over
        the sequence in one call per layer). The model: help(RLeaky).
        `surrogate_disable=True` is refused: in snntorch it also stops the gradient that the spikes
        send back through the feedback, which the native backward pass carries."""
        super().__init__()
        refuse_untaken("RLeaky", {"reset_delay": reset_delay, "inhibition": inhibition,
                                  "state_quant": state_quant, "graded_spikes_factor": graded_spikes_factor})
        if not isinstance(all_to_all, bool):
            raise TypeError(f"all_to_all must be True (a linear layer of linear_features neurons) or False (each "
                            f"neuron's own spike scaled by V), got {all_to_all!r}")
        if surrogate_disable is True:
            raise ValueError("surrogate_disable=True is not supported by RLeaky: its backward pass carries the "
                             "spikes' gradient through the recurrent weights; to stop only the spikes' gradient at "
                             "the output, pass the output spikes on as spikes.detach()")
        self.keep_states(init_hidden, output, surrogate_disable, step_mode)
        self.reset, self.surrogate, self.surrogate_parameter = snntorch_settings(
            reset, reset_mechanism, surrogate, spike_grad,
            {"alpha": alpha, "slope": slope, "surrogate_parameter": surrogate_parameter},
            lambda: parameter_of(surrogate, alpha, slope, surrogate_parameter, "snntorch"))
        threads_setting(threads)
        self.threads = threads
        self.all_to_all = all_to_all
        self.recurrent: nn.Module
        if all_to_all:
            if isinstance(linear_features, bool) or not isinstance(linear_features, int) or linear_features < 1:
                raise ValueError(f"linear_features must be a positive int (the neurons of the recurrent Linear), "
                                 f"got {linear_features!r}; all_to_all=False feeds each spike back scaled by V "
                                 "and needs none")
            self.recurrent = nn.Linear(linear_features, linear_features)
            self.recurrent.requires_grad_(learn_recurrent)
        else:
            self.V: Tensor
            register_parameters(self, (("V", V, learn_recurrent),))
            self.recurrent = OneToOne(self.V)
        self.beta: Tensor
        self.threshold: Tensor
        register_parameters(self, (("beta", beta, learn_beta), ("threshold", threshold, learn_threshold)))

    kept_state_names = ("spk", "mem")

    def init_rleaky(self) -> tuple[Tensor, Tensor]:
        """snntorch's: the spikes and membrane cleared (`reset_mem()`)."""
        return cast(tuple[Tensor, Tensor], self.reset_mem())

    @states_rule
    def forward(self, current: Tensor, spk: Tensor | None = None, mem: Tensor | float | None = None) -> Any:
        """Spikes and membranes, each shaped as `current`, from currents `[T, B, *rows, D]` (a whole
        sequence) or `[B, *rows, D]` (one step, as snntorch's `spk, mem = rlif(cur, spk, mem)`) and the
        spikes and membranes before the first step (zeros when not given). The recurrent Linear
        acts on the last axis, the neurons, as in snntorch. A one-step call without them goes on
        from those the layer kept from its previous step, as snntorch's does (`reset_mem()` clears
        them); with `init_hidden=True` it returns the spikes alone (and the membrane with
        `output=True`)."""
        spikes_before, mem = self.states_for(current, (spk, mem))
        if not self.all_to_all:
            return self._one_to_one(current, spikes_before, mem)
        call = read_call(current, (("mem", mem, 0.0), ("spk", spikes_before, 0.0)),
                         {"beta": self.beta, "threshold": self.threshold}, self.reading, neurons_last=True)
        current, (start, previous) = call.current, call.starts
        _, batch, features = current.shape
        linear = cast(nn.Linear, self.recurrent)
        if features != linear.in_features:
            raise ValueError(f"current has {features} neurons (its last axis), the recurrent layer "
                             f"{linear.in_features}")
        spikes0 = previous if isinstance(previous, Tensor) else current.new_full((batch, features), previous)
        if spk is not None and not compiling() and not bool(((spikes0 == 0) | (spikes0 == 1)).all()):
            raise ValueError("spk must be 0s and 1s (the spikes of the step before): the recurrent layer adds the "
                             "weights of the neurons that spiked")
        beta, threshold = call.parameter(self.beta.clamp(0, 1)), call.parameter(self.threshold)
        settings = (self.reset, self.surrogate, self.surrogate_parameter, threads_setting(self.threads))
        spikes, membranes = run_neuron(_PASSES, current, (beta, threshold, linear.weight, linear.bias),
                                       (spikes0, start), settings)
        spikes, membranes = call.result(spikes), call.result(membranes)
        return self.results(call.one_step, spikes, (spikes, membranes), (spikes, membranes))

    def _one_to_one(self, current: Tensor, spk: Tensor | float | None, mem: Tensor | float | None) -> Any:
        call = read_call(current, (("mem", mem, 0.0), ("spk", spk, 0.0)),
                         {"beta": self.beta, "threshold": self.threshold, "V": self.V}, self.reading)
        start, previous = (value if isinstance(value, Tensor) else call.current.new_full(call.current.shape[1:], value)
                           for value in call.starts)
        spikes, membranes = _one_to_one_steps(
            call.current, previous, start, call.parameter(self.beta.clamp(0, 1)), call.parameter(self.threshold),
            OneToOne(call.parameter(self.V)), self.reset, self.surrogate, self.surrogate_parameter)
        spikes, membranes = call.result(spikes), call.result(membranes)
        return self.results(call.one_step, spikes, (spikes, membranes), (spikes, membranes))
