"""A leaky integrate-and-fire layer trained through the scan from PyTorch: one forward and
backward pass on time-major `[T, B, D]` currents, with the layer of `quorvel_nn.torch`.

    python examples/torch_autograd.py
"""

from __future__ import annotations

import torch

from quorvel_nn.torch import LeakyIntegrateAndFire


def main() -> None:
    torch.manual_seed(0)
    steps, batch, features = 100, 4, 16
    layer = LeakyIntegrateAndFire(features)
    current = (2 * torch.rand(steps, batch, features)).requires_grad_()
    spikes, membrane = layer(current)
    loss = (spikes.mean() - 0.1) ** 2 + membrane.pow(2).mean()
    loss.backward()
    assert current.grad is not None and layer.decay_logit.grad is not None
    print(f"spike rate {spikes.mean().item():.3f}, loss {loss.item():.4f}")
    print(f"|dL/dcurrent| {current.grad.norm().item():.4f}, |dL/dlogit| {layer.decay_logit.grad.norm().item():.4f}")


if __name__ == "__main__":
    main()
