"""A neuron's two native passes as its layer calls them, by one of three routes, written once here
for every neuron (`_operators` says why there are two kinds of call):

- under `torch.compile`, as operators of the `quorvel_nn` namespace (`torch.ops.quorvel_nn.<name>`
  and `<name>_backward`), each with its fake implementation and autograd registration;
- in eager mode with something to differentiate, through one `torch.autograd.Function`;
- with nothing to differentiate, the forward pass alone, without a node in the graph.

Every route runs the same passes on the same views, so their results are the same bits. A neuron
declares its passes once (`register_neuron(NeuronPasses(...))`) and its layer calls `run_neuron`;
the layer holds its parameters, reads the call (`_layer_inputs`) and names its results.
"""

from __future__ import annotations

import ast
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence, cast

import torch
from torch import Tensor
from torch.autograd.function import once_differentiable

from quorvel_nn.torch._native_views import refuse_transforms
from quorvel_nn.torch._operators import LIBRARY, compiling, in_layout

__all__ = ["NeuronPasses", "OPERATORS", "register_neuron", "run_neuron"]

# What the passes take besides the tensors: strings, numbers, booleans or None, fixed per layer.
Settings = tuple[Any, ...]
Initial = Sequence["Tensor | float"]
Forward = Callable[[Tensor, Sequence[Tensor], Initial, Settings], Sequence[Tensor]]
# (dL/d each result or None, the results, the parameters, the states before the first step,
# settings) -> dL/dcurrent, dL/d each parameter (when the neuron has their gradients), dL/d each state.
Backward = Callable[[Sequence["Tensor | None"], Sequence[Tensor], Sequence[Tensor], Initial, Settings],
                    Sequence[Tensor]]


@dataclass(frozen=True)
class NeuronPasses:
    """A neuron's passes: `forward(current [T, B, D], parameters, initial, settings)` gives its
    `results` sequences `[T, B, D]`; `backward` their gradients. `parameters` tensors (0-d, (D,), or
    a weight), `states` states before the first step (each a `[B, D]` tensor or one number), and
    whether the backward gives the parameters' gradients (norse's constants have none)."""

    name: str
    results: int
    parameters: int
    states: int
    forward: Forward
    backward: Backward
    parameter_gradients: bool = True

    def split_saved(self, saved: Sequence[Any]) -> tuple[list[Any], list[Any], list[Any]]:
        """What both routes save for the backward pass, the results, parameters and states in that
        order, as its three lists."""
        parameters_end = self.results + self.parameters
        return list(saved[:self.results]), list(saved[self.results:parameters_end]), list(saved[parameters_end:])

    def split_gradients(self, gradients: Sequence[Tensor]) -> tuple[Tensor, list[Tensor | None], list[Tensor]]:
        """The backward pass's gradients as dL/dcurrent, dL/d each parameter (None each where the neuron
        has none) and dL/d each state."""
        rest = list(gradients[1:])
        grad_parameters: list[Tensor | None] = (list(rest[:self.parameters]) if self.parameter_gradients
                                                else [None] * self.parameters)
        return gradients[0], grad_parameters, rest[len(rest) - self.states:]


# The operators of each neuron, by name: (forward, backward); the tests check every one.
OPERATORS: dict[str, tuple[Any, Any]] = {}


def run_neuron(passes: NeuronPasses, current: Tensor, parameters: Sequence[Tensor], initial: Initial,
               settings: Settings) -> tuple[Tensor, ...]:
    """The neuron's results `[T, B, D]` from currents `[T, B, D]`, by the route the call needs."""
    if compiling():
        forward, _ = OPERATORS[passes.name]
        # A state given as one number goes in as an empty placeholder and its value (an optional tensor
        # in a list would take no gradient).
        tensors = [value if isinstance(value, Tensor) else current.new_empty(0) for value in initial]
        numbers = [value if isinstance(value, float) else 0.0 for value in initial]
        return tuple(forward(current, list(parameters), tensors, numbers, repr(settings)))
    if torch.is_grad_enabled() and (current.requires_grad or any(value.requires_grad for value in parameters)
                                    or any(isinstance(value, Tensor) and value.requires_grad for value in initial)):
        refuse_transforms(current, *parameters, *initial)
        given = [value if isinstance(value, Tensor) else None for value in initial]
        values = tuple(None if isinstance(value, Tensor) else value for value in initial)
        return _apply(passes, settings, values, current, *parameters, *given)
    # Nothing to differentiate: the pass alone, without a node in the graph.
    return tuple(passes.forward(current, parameters, initial, settings))


class _NeuronFunction(torch.autograd.Function):
    """The neuron's results; its backward pass runs outside torch's graph (once differentiable)."""

    @staticmethod
    def forward(ctx: Any, passes: NeuronPasses, settings: Settings, numbers: tuple[float | None, ...],
                current: Tensor, *tensors: Tensor | None) -> tuple[Tensor, ...]:
        parameters = cast(tuple[Tensor, ...], tensors[:passes.parameters])
        given = tensors[passes.parameters:]
        initial = [number if tensor is None else tensor for tensor, number in zip(given, numbers)]
        results = tuple(passes.forward(current, parameters, cast(Initial, initial), settings))
        ctx.save_for_backward(*results, *parameters, *given)
        ctx.passes, ctx.settings, ctx.numbers = passes, settings, numbers
        # Gradients that are not used arrive as None, not as arrays of zeros.
        ctx.set_materialize_grads(False)
        return results

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, *grads: Tensor | None) -> tuple[Any, ...]:
        passes: NeuronPasses = ctx.passes
        results, parameters, given = passes.split_saved(ctx.saved_tensors)
        initial = [number if tensor is None else tensor for tensor, number in zip(given, ctx.numbers)]
        gradients = passes.backward(grads, results, parameters, initial, ctx.settings)
        wanted = ctx.needs_input_grad[3:]
        grad_current, grad_parameters, grad_initial = passes.split_gradients(gradients)
        inputs = [grad_current, *grad_parameters, *grad_initial]
        return (None, None, None, *(grad if want else None for grad, want in zip(inputs, wanted)))


# `Function.apply` is untyped in some torch releases and typed in others; taken through a typed name,
# the call type-checks the same against both.
_apply = cast(Callable[..., tuple[Tensor, ...]], _NeuronFunction.apply)


def register_neuron(passes: NeuronPasses) -> NeuronPasses:
    """Defines the neuron's two operators and their autograd registration; returns `passes`."""
    results, gradients = passes.results, 1 + passes.states + (passes.parameters if passes.parameter_gradients else 0)

    def initial_of(initial: list[Tensor], values: list[float]) -> list[Tensor | float]:
        # A state is a [B, D] tensor, or a 1-d placeholder for its number.
        return [value if tensor.dim() == 1 else tensor for tensor, value in zip(initial, values)]

    def forward(current: Tensor, parameters: list[Tensor], initial: list[Tensor], initial_values: list[float],
                settings: str) -> tuple[Tensor, ...]:
        outputs = passes.forward(current, parameters, initial_of(initial, initial_values), ast.literal_eval(settings))
        return tuple(in_layout(output, current.new_empty(current.shape)) for output in outputs)

    def forward_fake(current: Tensor, *_: object) -> tuple[Tensor, ...]:
        return tuple(current.new_empty(current.shape) for _ in range(results))

    def gradient_layouts(results: list[Tensor], parameters: list[Tensor]) -> list[Tensor]:
        like = results[0]
        layouts = [like.new_empty(like.shape)]
        if passes.parameter_gradients:
            layouts += [parameter.new_empty(parameter.shape) for parameter in parameters]
        return layouts + [like.new_empty(like.shape[1:]) for _ in range(passes.states)]

    def backward(grads: list[Optional[Tensor]], results: list[Tensor], parameters: list[Tensor],
                 initial: list[Tensor], initial_values: list[float], settings: str) -> tuple[Tensor, ...]:
        outputs = passes.backward(grads, results, parameters, initial_of(initial, initial_values),
                                  ast.literal_eval(settings))
        return tuple(in_layout(output, like) for output, like in zip(outputs, gradient_layouts(results, parameters)))

    def backward_fake(grads: list[Optional[Tensor]], results: list[Tensor], parameters: list[Tensor],
                      *_: object) -> tuple[Tensor, ...]:
        return tuple(gradient_layouts(results, parameters))

    # The schema is read from the annotations: a fixed number of results for each neuron.
    forward.__annotations__ = {"current": Tensor, "parameters": list[Tensor], "initial": list[Tensor],
                               "initial_values": list[float], "settings": str,
                               "return": tuple[(Tensor,) * results]}  # type: ignore[misc]
    backward.__annotations__ = {"grads": list[Optional[Tensor]], "results": list[Tensor],
                                "parameters": list[Tensor], "initial": list[Tensor],
                                "initial_values": list[float], "settings": str,
                                "return": tuple[(Tensor,) * gradients]}  # type: ignore[misc]
    forward_operator = torch.library.custom_op(f"{LIBRARY}::{passes.name}", mutates_args=())(forward)
    forward_operator.register_fake(forward_fake)
    backward_operator = torch.library.custom_op(f"{LIBRARY}::{passes.name}_backward", mutates_args=())(backward)
    backward_operator.register_fake(backward_fake)

    def setup(ctx: Any, inputs: tuple[Any, ...], output: tuple[Tensor, ...]) -> None:
        _, parameters, initial, initial_values, settings = inputs
        ctx.save_for_backward(*output, *parameters, *initial)
        ctx.initial_values, ctx.settings = initial_values, settings

    def operator_backward(ctx: Any, *grads: Tensor | None) -> tuple[Any, ...]:
        outputs, parameters, initial = passes.split_saved(ctx.saved_tensors)
        gradients = backward_operator(list(grads), outputs, parameters, initial, ctx.initial_values, ctx.settings)
        grad_current, grad_parameters, grad_initial = passes.split_gradients(gradients)
        # A state given as a number (a 1-d placeholder) takes no gradient.
        initial_gradients = [grad if tensor.dim() == 2 else None for grad, tensor in zip(grad_initial, initial)]
        return grad_current, grad_parameters, initial_gradients, None, None

    forward_operator.register_autograd(operator_backward, setup_context=setup)
    OPERATORS[passes.name] = (forward_operator, backward_operator)
    return passes
