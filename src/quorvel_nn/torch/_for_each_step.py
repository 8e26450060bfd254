"""`ForEachStep`: a module made for one step `[B, ...]` (a `Conv2d`, a pooling, a `Flatten`, a
`Linear`) applied to every step of a time-major sequence `[T, B, ...]` in one call, the steps folded
into its batch (spikingjelly's `SeqToANNContainer`). Between neuron layers with `step_mode="m"` it
lets an `nn.Sequential` written for snntorch's per-step loop run over the whole sequence: one
convolution over T * B images in place of T over B."""

from __future__ import annotations

from torch import Tensor, nn

__all__ = ["ForEachStep"]


class ForEachStep(nn.Module):
    """`module` applied to each step of `[T, B, ...]`: `module(x.flatten(0, 1))` shaped back to
    `[T, B, ...]`. The module's results do not depend on the other rows of its batch (true of
    convolutions, pooling, linear layers, dropout in eval mode; not of BatchNorm in training, which
    then normalises over all T * B rows, as spikingjelly's container does). Its parameters are the
    wrapped module's, under `module.` in the state_dict."""

    def __init__(self, module: nn.Module) -> None:
        super().__init__()
        if not isinstance(module, nn.Module):
            raise TypeError(f"module must be a torch.nn.Module made for one step [B, ...], got {type(module).__name__}")
        self.module = module

    def forward(self, x: Tensor) -> Tensor:
        if not isinstance(x, Tensor) or x.dim() < 2:
            raise ValueError("ForEachStep takes a time-major sequence [T, B, ...] of rank 2 or more, got "
                             f"{tuple(x.shape) if isinstance(x, Tensor) else type(x).__name__}")
        result: Tensor = self.module(x.flatten(0, 1))
        return result.reshape(*x.shape[:2], *result.shape[1:])
