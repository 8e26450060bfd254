"""Tensors as the native passes see them: NumPy views of their own memory, and the thread count."""

from __future__ import annotations

from typing import cast

import numpy as np
import torch
from numpy.typing import NDArray
from torch import Tensor

__all__ = ["initial_view", "numpy_view", "optional_view", "pass_threads", "sequence_view", "tensor_of", "threads_setting"]


class _Memory:
    """A float32 tensor's memory as NumPy's array interface describes it, held alive by the array
    made from it (its base). Not `Tensor.numpy()`, which marks the tensor's storage as never to be
    resized again: FSDP2 frees and regathers its parameters' storage by resizing it, and failed
    ("Trying to resize storage that is not resizable") once a parameter had passed through."""

    __slots__ = ("tensor", "__array_interface__")

    def __init__(self, tensor: Tensor) -> None:
        self.tensor = tensor
        self.__array_interface__ = {"data": (tensor.data_ptr(), False), "shape": tuple(tensor.shape),
                                    "strides": tuple(4 * step for step in tensor.stride()), "typestr": "<f4",
                                    "version": 3}


def numpy_view(tensor: Tensor, name: str, computer: str = "quorvel_nn") -> NDArray[np.float32]:
    """The tensor's own memory as a float32 NumPy array (no copy, any strides), or a TypeError that
    says what to convert. Called several times by every layer call, so it is kept lean: the cast's
    type is a string (a subscripted NDArray is built anew at every evaluation)."""
    if tensor.dtype != torch.float32 or not tensor.is_cpu:
        if not tensor.is_cpu:
            raise TypeError(f"{name} is on {tensor.device}; {computer} runs on the CPU: pass {name}.cpu()")
        raise TypeError(f"{name} has dtype {tensor.dtype}; {computer} computes in float32: pass {name}.float()")
    if tensor.is_neg():
        tensor = tensor.resolve_neg()
    try:
        return cast("NDArray[np.float32]", np.asarray(_Memory(tensor)))
    except RuntimeError as error:
        refuse_transforms(tensor, name=name, computer=computer)
        raise error


def refuse_transforms(*tensors: Tensor | float | None, name: str = "the input", computer: str = "quorvel_nn") -> None:
    """NotImplementedError where a tensor is a torch.func transform's (vmap, grad, jacrev): the
    native passes read a tensor's memory, which such a tensor does not have."""
    if any(isinstance(t, Tensor) and torch._C._functorch.is_functorch_wrapped_tensor(t) for t in tensors):
        raise NotImplementedError(
            f"{computer} cannot run under torch.func transforms (vmap, grad, jacrev): its native passes read the "
            f"memory of {name}, which a transform's tensor does not have. Pass the batch as the layer's batch "
            "axis instead of vmap, and take gradients with .backward() or torch.autograd.grad")


def optional_view(tensor: Tensor | None, name: str) -> NDArray[np.float32] | None:
    return None if tensor is None else numpy_view(tensor, name)


def sequence_view(tensor: Tensor | None, name: str) -> NDArray[np.float32] | None:
    """A time-major [T, B, D] tensor (or None) as the (B, T, D) view the passes read."""
    array = optional_view(tensor, name)
    return None if array is None else array.transpose(1, 0, 2)


def initial_view(initial: Tensor | float, name: str) -> NDArray[np.float32] | float:
    """A state before the first step as the passes take it: a [B, D] view, or the number itself."""
    return initial if isinstance(initial, float) else numpy_view(initial, name)


def tensor_of(array: NDArray[np.float32]) -> Tensor:
    """The array as a tensor without a copy."""
    return torch.from_numpy(array)


def threads_setting(threads: int | None) -> int:
    """A layer's `threads` as its passes take it: the count, or 0 for torch's own count at the time
    of each pass (so that `torch.set_num_threads(1)` in each data-parallel process keeps one thread
    per process, and a compiled graph reads the count when it runs, not when it is traced)."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive int or None (torch's thread count), got {threads!r}")
    return threads


def pass_threads(threads: int) -> int:
    """The native threads a pass runs on: a layer's `threads_setting`, 0 meaning torch's count now."""
    return threads or torch.get_num_threads()
