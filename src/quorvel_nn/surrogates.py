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

__all__ = ["SNNTORCH_SURROGATES", "SPIKINGJELLY_SURROGATES", "SURROGATES", "Surrogate", "SurrogateName",
           "snntorch_surrogate", "spikingjelly_surrogate", "surrogate_parameter", "surrogate_value"]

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


# snntorch's surrogate factories that have a native counterpart, each under its name here: the
# keyword of its parameter and its default. snntorch's sigmoid(slope) is "sigmoid" of alpha = slope.
SNNTORCH_SURROGATES: dict[str, tuple[Literal["alpha", "slope"], float]] = {
    "atan": ("alpha", 2.0), "fast_sigmoid": ("slope", 25.0), "sigmoid": ("slope", 25.0)}
Convention = Literal["spikingjelly", "snntorch"]


def surrogate_parameter(surrogate: str, alpha: float | None = None, slope: float | None = None,
                        generic: float | None = None, convention: Convention = "spikingjelly") -> float:
    """The parameter of `surrogate` from a layer's `alpha` and `slope` keywords (the one it takes)
    or its `surrogate_parameter` keyword (`generic`, the name every snntorch-style layer takes),
    else its default. Refuses a keyword that it does not take, and two keywords at once. Under
    `convention="snntorch"` the defaults and keywords are snntorch's factories' (the sigmoid's
    slope, 25, and its alpha too, the same number), else the table's."""
    entry = SURROGATES.get(surrogate) if isinstance(surrogate, str) else None
    if entry is None:
        return surrogate_value(surrogate)  # raises, naming the surrogates
    keywords = {entry.parameter}
    default = entry.default
    if convention == "snntorch":
        keyword, default = SNNTORCH_SURROGATES[surrogate]
        keywords.add(keyword)
    given = {"alpha": alpha, "slope": slope, "surrogate_parameter": generic}
    for name in ("alpha", "slope"):
        if given[name] is not None and name not in keywords:
            raise ValueError(f"{name} does not apply to surrogate={surrogate!r}, which takes "
                             f"{' or '.join(sorted(keywords))}")
    passed = [name for name, value in given.items() if value is not None]
    if len(passed) > 1:
        raise ValueError(f"{' and '.join(passed)} both give surrogate={surrogate!r}'s parameter: pass one of them")
    if not passed:
        return surrogate_value(surrogate, default)
    return surrogate_value(surrogate, given[passed[0]], passed[0])


def snntorch_surrogate(spike_grad: Any) -> tuple[SurrogateName, float]:
    """The surrogate and its parameter of one of snntorch's `spike_grad` objects, such as
    `snntorch.surrogate.fast_sigmoid(slope=25)` (the function its factory returns). Raises
    ValueError naming the native choices for any other."""
    module = getattr(spike_grad, "__module__", None)
    factory = getattr(spike_grad, "__qualname__", "").split(".")[0]
    code, closure = getattr(spike_grad, "__code__", None), getattr(spike_grad, "__closure__", None)
    if module == "snntorch.surrogate" and factory in SNNTORCH_SURROGATES and code is not None and closure:
        name, (keyword, _) = factory, SNNTORCH_SURROGATES[factory]
        values = dict(zip(code.co_freevars, (cell.cell_contents for cell in closure)))
        if keyword in values:
            return name, surrogate_value(name, values[keyword], "spike_grad's " + keyword)  # type: ignore[return-value]
    raise ValueError(f"spike_grad={spike_grad!r} has no native counterpart: pass one of snntorch's "
                     "surrogate.atan(alpha), surrogate.fast_sigmoid(slope) or surrogate.sigmoid(slope), or "
                     f"surrogate= one of {_NAMES} with its alpha or slope")


# spikingjelly's surrogate classes (activation_based.surrogate) with a native counterpart: the same
# derivative of the same parameter, alpha.
SPIKINGJELLY_SURROGATES: dict[str, SurrogateName] = {"Sigmoid": "sigmoid", "ATan": "atan"}


def spikingjelly_surrogate(surrogate_function: Any) -> tuple[SurrogateName, float]:
    """The surrogate and its alpha of one of spikingjelly's `surrogate_function` objects, such as
    `surrogate.ATan(alpha=2.0)`. Raises ValueError naming the native choices for any other."""
    kind = type(surrogate_function)
    name = SPIKINGJELLY_SURROGATES.get(kind.__name__)
    if (name is not None and kind.__module__.startswith("spikingjelly.")
            and getattr(surrogate_function, "spiking", True) is True and hasattr(surrogate_function, "alpha")):
        return name, surrogate_value(name, surrogate_function.alpha, "surrogate_function's alpha")
    raise ValueError(f"surrogate_function={surrogate_function!r} has no native counterpart: pass spikingjelly's "
                     "surrogate.Sigmoid(alpha) or surrogate.ATan(alpha) (spiking=True), or surrogate= one of "
                     f"{_NAMES} with its alpha or slope")
