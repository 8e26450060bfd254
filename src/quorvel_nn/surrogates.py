"""The surrogate gradients of a spike, as every neuron layer and backward pass of this package takes
them: their names, the parameter each takes, its default, and the library each comes from.

A spike is s = H(e), e = membrane - threshold, whose derivative is zero almost everywhere; backwards,
the native passes replace it by the derivative of a smooth function (`nn/surrogates.hpp` computes
each in float32):

    atan          (alpha / 2) / (1 + (pi/2 * alpha * e)**2)    snntorch's and spikingjelly's ATan
    fast_sigmoid  1 / (slope * |e| + 1)**2                     snntorch's fast_sigmoid
    sigmoid       alpha * sigmoid(alpha * e) * (1 - sigmoid(alpha * e))
                                                               spikingjelly's Sigmoid; snntorch's
                                                               sigmoid(slope) is this with alpha = slope

atan and fast_sigmoid are bit for bit the libraries' float32 derivatives; sigmoid is within float32
rounding of them (torch's own float32 exp differs between CPUs, ours does not).
"""

from __future__ import annotations

import math
from typing import Any, Literal, NamedTuple, get_args

__all__ = ["SURROGATES", "Surrogate", "SurrogateName", "snntorch_surrogate", "surrogate_parameter", "surrogate_value"]

SurrogateName = Literal["atan", "fast_sigmoid", "sigmoid"]


class Surrogate(NamedTuple):
    """One surrogate: the keyword of its parameter (`alpha` or `slope`), its default, its source."""

    parameter: Literal["alpha", "slope"]
    default: float
    library: str


SURROGATES: dict[str, Surrogate] = {
    "atan": Surrogate("alpha", 2.0, "snntorch.surrogate.atan, spikingjelly surrogate.ATan"),
    "fast_sigmoid": Surrogate("slope", 25.0, "snntorch.surrogate.fast_sigmoid"),
    "sigmoid": Surrogate("alpha", 4.0, "spikingjelly surrogate.Sigmoid"),
}
assert tuple(SURROGATES) == get_args(SurrogateName)

_NAMES = ", ".join(map(repr, SURROGATES))


def surrogate_value(surrogate: str, value: float | None = None, name: str | None = None) -> float:
    """`value` as the parameter of `surrogate` (its alpha or slope), or its default when None.

    Raises ValueError for an unknown surrogate and for a parameter that is not a positive finite
    number, naming it `name` (the surrogate's own keyword when None).
    """
    try:
        entry = SURROGATES[surrogate]
    except (KeyError, TypeError):
        raise ValueError(f"surrogate must be one of {_NAMES}, got {surrogate!r}") from None
    number = entry.default if value is None else float(value)
    if not (number > 0 and math.isfinite(number)):
        raise ValueError(f"{name or entry.parameter} must be a positive finite number, got {value!r}")
    return number


def surrogate_parameter(surrogate: str, alpha: float | None = None, slope: float | None = None,
                        generic: float | None = None) -> float:
    """The parameter of `surrogate` from a layer's `alpha` and `slope` keywords (the one it takes)
    or its `surrogate_parameter` keyword (`generic`, the name every snntorch-style layer takes),
    else its default. Refuses the keyword that it does not take, and two keywords at once."""
    entry = SURROGATES.get(surrogate) if isinstance(surrogate, str) else None
    if entry is None:
        return surrogate_value(surrogate)  # raises, naming the surrogates
    given = {"alpha": alpha, "slope": slope}
    for keyword, value in given.items():
        if value is not None and keyword != entry.parameter:
            raise ValueError(f"{keyword} does not apply to surrogate={surrogate!r}, which takes {entry.parameter}")
    if generic is not None:
        if given[entry.parameter] is not None:
            raise ValueError(f"{entry.parameter} and surrogate_parameter both give surrogate={surrogate!r}'s "
                             "parameter: pass one of them")
        return surrogate_value(surrogate, generic, "surrogate_parameter")
    return surrogate_value(surrogate, given[entry.parameter])


# snntorch's surrogate factories that have a native counterpart: the name here, and the keyword of
# the factory's parameter. snntorch's sigmoid(slope) is "sigmoid" of alpha = slope.
_SNNTORCH_FACTORIES = {"atan": ("atan", "alpha"), "fast_sigmoid": ("fast_sigmoid", "slope"), "sigmoid": ("sigmoid", "slope")}


def snntorch_surrogate(spike_grad: Any) -> tuple[SurrogateName, float]:
    """The surrogate and its parameter of one of snntorch's `spike_grad` objects, such as
    `snntorch.surrogate.fast_sigmoid(slope=25)` (the function its factory returns). Raises
    ValueError naming the native choices for any other."""
    module = getattr(spike_grad, "__module__", None)
    factory = getattr(spike_grad, "__qualname__", "").split(".")[0]
    code, closure = getattr(spike_grad, "__code__", None), getattr(spike_grad, "__closure__", None)
    if module == "snntorch.surrogate" and factory in _SNNTORCH_FACTORIES and code is not None and closure:
        name, keyword = _SNNTORCH_FACTORIES[factory]
        values = dict(zip(code.co_freevars, (cell.cell_contents for cell in closure)))
        if keyword in values:
            return name, surrogate_value(name, values[keyword], "spike_grad's " + keyword)  # type: ignore[return-value]
    raise ValueError(f"spike_grad={spike_grad!r} has no native counterpart: pass one of snntorch's "
                     "surrogate.atan(alpha), surrogate.fast_sigmoid(slope) or surrogate.sigmoid(slope), or "
                     f"surrogate= one of {_NAMES} with its alpha or slope")
