"""Float64 references for the scan's gradients: the forward loop, its adjoint
written out step by step, and central finite differences of a linear loss."""

import numpy as np


def forward64(g, u, s, reverse=False):
    g, u, s = (np.asarray(a, np.float64) for a in (g, u, s))
    batch, steps, features = u.shape
    g = np.broadcast_to(g, u.shape)
    state = np.broadcast_to(s, (batch, features)).copy()
    out = np.empty(u.shape)
    for t in (range(steps - 1, -1, -1) if reverse else range(steps)):
        state = g[:, t] * state + (1 - g[:, t]) * u[:, t]
        out[:, t] = state
    return out


def adjoint64(g, u, s, upstream, reverse=False):
    """dL/dg, dL/du, dL/ds at full (B, T, D) / (B, D) shape, from dL/dh = upstream."""
    g, u, s, upstream = (np.asarray(a, np.float64) for a in (g, u, s, upstream))
    batch, steps, features = u.shape
    g = np.broadcast_to(g, u.shape)
    s = np.broadcast_to(s, (batch, features))
    upstream = np.broadcast_to(upstream, u.shape)
    h = forward64(g, u, s, reverse)
    order = list(range(steps - 1, -1, -1)) if reverse else list(range(steps))
    grad_g, grad_u = np.zeros(u.shape), np.zeros(u.shape)
    carried = np.zeros((batch, features))  # dL/dh reaching this step from the steps after it
    for position in range(steps - 1, -1, -1):
        t = order[position]
        total = upstream[:, t] + carried
        previous = h[:, order[position - 1]] if position > 0 else s
        grad_u[:, t] = (1 - g[:, t]) * total
        grad_g[:, t] = total * (previous - u[:, t])
        carried = g[:, t] * total
    return grad_g, grad_u, carried


def finite_differences(g, u, s, weights, reverse=False, step=1e-6):
    """Central differences of L = sum(weights * h) for every element of g, u and s."""
    arrays = [np.array(a, np.float64) for a in np.broadcast_arrays(g, u)] + [np.array(s, np.float64)]

    def loss():
        return float(np.sum(weights * forward64(*arrays, reverse)))

    gradients = []
    for array in arrays:
        gradient = np.empty(array.shape)
        for index in np.ndindex(array.shape):
            kept = array[index]
            array[index] = kept + step
            above = loss()
            array[index] = kept - step
            below = loss()
            array[index] = kept
            gradient[index] = (above - below) / (2 * step)
        gradients.append(gradient)
    return gradients
