"""The native passes as torch operators, for `torch.compile`.

Dynamo cannot trace the NumPy views the passes run on, so under compilation each layer calls its
passes as operators of the `quorvel_nn` namespace (`torch.library.custom_op`, with fake
implementations that give the results' shapes and strides, and autograd registrations that call
the backward operators). Outside compilation the layers call the same passes through
`torch.autograd.Function`s: an operator costs 50-150 us more per call in eager mode, which the
per-step habit (a call per time step) would pay at every step. Both routes run the same native
passes on the same views, so their results are the same bits.
"""

from __future__ import annotations

import torch
from torch import Tensor

__all__ = ["LIBRARY", "compiling", "in_layout"]

# The operators' namespace: torch.ops.quorvel_nn.<name>.
LIBRARY = "quorvel_nn"


def compiling() -> bool:
    """True while dynamo traces the caller: the layers then call their operators."""
    return bool(torch.compiler.is_compiling())


def in_layout(result: Tensor, like: Tensor) -> Tensor:
    """`result` with the strides of `like`, the layout the operator's fake implementation
    promised (the compiled graph reads the result with those strides): the result itself when
    its strides already match, a view where they differ only along dimensions of size one, a
    copy otherwise."""
    if result.stride() == like.stride():
        return result
    if all(size == 1 or a == b for size, a, b in zip(result.shape, result.stride(), like.stride())):
        return result.as_strided(like.shape, like.stride())
    return torch.empty_strided(like.shape, like.stride(), dtype=result.dtype).copy_(result)
