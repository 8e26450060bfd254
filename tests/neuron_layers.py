"""One table of the neuron layers for the tests that range over all of them (the operators' opcheck,
the refused torch.func transforms, the same bits on every thread count): each entry makes a layer of
`features` neurons on `threads` and the states of a three-row step for it, with parameters and
states that make the operators' arguments differ in kind (tensors and numbers, per-neuron and
shared, gradients wanted or not). test_nn_torch_compile.py checks that it covers every neuron's
operators, so a new neuron's layer needs a line here."""

import torch

from quorvel_nn.torch import LSNN, CubaLI, CubaLIF, IFNode, LIFNode, Leaky, ParametricLIFNode, RLeaky, Synaptic

NEURON_LAYERS = {
    "Leaky zero": lambda n=4, t=None: (
        Leaky(torch.linspace(0.5, 0.9, n), 0.8, reset="zero", learn_beta=True, learn_threshold=True, threads=t), ()),
    "Leaky none": lambda n=4, t=2: (
        Leaky(0.9, reset="none", surrogate="fast_sigmoid", threads=t), (torch.full((3, n), 0.3),)),
    "Synaptic": lambda n=4, t=None: (
        Synaptic(torch.linspace(0.4, 0.8, n), 0.9, 0.8, learn_alpha=True, learn_beta=True, learn_threshold=True,
                 threads=t), (torch.full((3, n), 0.1), 0.2)),
    "RLeaky": lambda n=4, t=None: (RLeaky(0.9, linear_features=n, threshold=0.8, threads=t),
                                   (None, torch.full((3, n), 0.2))),
    "LIFNode": lambda n=4, t=None: (LIFNode(tau=2.0, decay_input=False, surrogate="atan", threads=t),
                                    (torch.zeros(3, n).requires_grad_(),)),
    "LIFNode soft": lambda n=4, t=None: (LIFNode(tau=2.5, v_reset=None, surrogate="atan", threads=t), ()),
    "ParametricLIFNode": lambda n=4, t=None: (ParametricLIFNode(3.0, decay_input=False, threads=t),
                                              (torch.zeros(3, n).requires_grad_(),)),
    "IFNode": lambda n=4, t=None: (IFNode(v_threshold=0.9, threads=t), ()),
    "IFNode soft": lambda n=4, t=None: (IFNode(v_reset=None, threads=t), ()),
    "CubaLIF": lambda n=4, t=2: (CubaLIF(v_th=0.5, v_reset=-0.1, threads=t), (None, torch.zeros(3, n))),
    "CubaLI": lambda n=4, t=None: (CubaLI(tau_mem_inv=torch.full((n,), 80.0), threads=t),
                                   (torch.zeros(3, n).requires_grad_(), None)),
    "LSNN": lambda n=4, t=None: (LSNN(v_th=0.5, beta=0.8, threads=t), (None, torch.zeros(3, n), None)),
}
