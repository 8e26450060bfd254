"""Side-by-side timings of fast_associative_scan against np.add and its peers.

R is the scan's time divided by np.add(g_seq, u_seq) on the same arrays, both
writing a fresh result: np.add reads two arrays and writes one, as the scan
does, so it is the memory-bandwidth floor. Every figure is the minimum over
interleaved repetitions in this one process; the scan and np.add get further
interleaved rounds within a time budget per case, since short cases are the
noisiest.

    python bench/bench_scan.py            # full table, Markdown and PNG in bench/results/,
                                          # and the SNN shapes against loops over t in scan-snn.md
    python bench/bench_scan.py --quick    # small shapes, to prove the script works
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib
import platform
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field

# Every timed call runs on one thread. NumPy's OpenBLAS starts a thread per
# core, and they spin for seconds after start-up (a process that imports
# NumPy and sleeps 3 s uses 1.6 s of CPU) on the cores, and hyperthread
# siblings, that the timed thread shares.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import quorvel  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent


@dataclass
class Case:
    name: str
    make: Callable[[], tuple[np.ndarray, np.ndarray, np.ndarray]]
    reverse: bool = False
    numpy_loop: bool = False
    times: dict[str, float] = field(default_factory=dict)


def random_arrays(shape: tuple[int, int, int], seed: int = 0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    g = rng.uniform(0.5, 1.0, size=shape).astype(np.float32)
    u = rng.standard_normal(size=shape).astype(np.float32)
    s0 = rng.standard_normal(size=(shape[0], shape[2])).astype(np.float32)
    return g, u, s0


def contiguous(shape):
    return lambda: random_arrays(shape)


def stored_as(axes, shape):
    """(B, T, D) views of g and u stored with their axes in the order `axes`."""

    def make():
        g, u, _ = random_arrays(tuple(shape[a] for a in axes))
        _, _, s0 = random_arrays((shape[0], 1, shape[2]))
        back = tuple(np.argsort(axes))
        return g.transpose(back), u.transpose(back), s0

    return make


def time_fastest(shape):
    return stored_as((0, 2, 1), shape)


def time_major(shape):
    """Stored [T, B, D], as SNN libraries keep activity."""
    return stored_as((1, 0, 2), shape)


def sliced_along(axis, shape):
    def make():
        wide = list(shape)
        wide[axis] *= 2
        g, u, s0 = random_arrays(tuple(wide))
        index = [slice(None)] * 3
        index[axis] = slice(None, None, 2)
        return g[tuple(index)], u[tuple(index)], (s0[:, ::2] if axis == 2 else s0)

    return make


def negative_time(shape):
    def make():
        g, u, s0 = random_arrays(shape)
        return g[:, ::-1], u[:, ::-1], s0

    return make


def broadcast_input(shape):
    def make():
        g, u, s0 = random_arrays(shape)
        return g, np.broadcast_to(u[:, :1, :], shape), s0

    return make


def fortran_order(shape):
    def make():
        g, u, s0 = random_arrays(shape)
        return np.asfortranarray(g), np.asfortranarray(u), s0

    return make


# The shapes SNN training uses, (B, T, D): a layer of 256 neurons over 500
# steps in batches of 32, and a long sequence through a wide layer.
SNN_SHAPES = [(32, 500, 256), (8, 4096, 1024)]


def cases(quick: bool) -> list[Case]:
    big = (2, 512, 1024) if quick else (8, 4096, 1024)
    small = (4, 64, 1024)
    long_single = (16, 8192, 1) if quick else (256, 65536, 1)
    single = (64, 4096, 1)
    four = (16, 4096, 4) if quick else (256, 16384, 4)
    narrow = (16, 2048, 8) if quick else (256, 8192, 8)
    middling = (8, 512, 64) if quick else (64, 2048, 64)
    # Batch fastest with more features than the state buffer holds for 64 rows.
    wide_fortran = (64, 4, 8192) if quick else (64, 16, 16384)
    snn_shapes = [(4, 50, 64)] if quick else SNN_SHAPES
    listing = [
        Case(f"{layout} {shape}", make(shape), numpy_loop=True)
        for shape in snn_shapes
        for layout, make in (("C-order", contiguous), ("time-major", time_major))
    ]
    listing += [
        Case(f"contiguous {big}", contiguous(big)),
        Case(f"contiguous {big} reverse", contiguous(big), reverse=True),
        Case(f"contiguous {small}", contiguous(small)),
        Case(f"contiguous {small} reverse", contiguous(small), reverse=True),
        Case(f"D=1 {long_single}", contiguous(long_single)),
        Case(f"D=1 {long_single} reverse", contiguous(long_single), reverse=True),
        Case(f"D=1 {single}", contiguous(single), numpy_loop=True),
        Case(f"D=1 {single} reverse", contiguous(single), reverse=True),
        Case(f"D=4 {four}", contiguous(four)),
        Case(f"D=4 {four} reverse", contiguous(four), reverse=True),
        Case(f"D=8 {narrow}", contiguous(narrow)),
        Case(f"D=64 {middling}", contiguous(middling)),
        Case(f"T-fastest view {big}", time_fastest(big)),
        Case(f"T-fastest view {big} reverse", time_fastest(big), reverse=True),
        Case(f"t step 2 {big}", sliced_along(1, big)),
        Case(f"negative t stride {big}", negative_time(big)),
        Case(f"negative t stride {big} reverse", negative_time(big), reverse=True),
        Case(f"broadcast u_seq {big}", broadcast_input(big)),
        Case(f"d step 2 {big}", sliced_along(2, big)),
        Case(f"Fortran order {wide_fortran}", fortran_order(wide_fortran)),
        Case(f"Fortran order {wide_fortran} reverse", fortran_order(wide_fortran), reverse=True),
    ]
    return listing


def numpy_loop(g, u, s0, reverse=False):
    """What a user would write without the module: one vector op per step."""
    out = np.empty(g.shape, np.float32)
    h = s0.astype(np.float32, copy=True)
    one = np.float32(1)
    for t in range(g.shape[1] - 1, -1, -1) if reverse else range(g.shape[1]):
        h = g[:, t] * h + (one - g[:, t]) * u[:, t]
        out[:, t] = h
    return out


def make_numba_peer():
    try:
        import numba
    except ImportError:
        return None

    @numba.njit(cache=False)
    def numba_scan(g, u, s0, reverse):
        batch, steps, features = g.shape
        out = np.empty((batch, steps, features), np.float32)
        one = np.float32(1.0)
        for b in range(batch):
            h = s0[b].copy()
            for i in range(steps):
                t = steps - 1 - i if reverse else i
                for d in range(features):
                    x = g[b, t, d]
                    h[d] = x * h[d] + (one - x) * u[b, t, d]
                    out[b, t, d] = h[d]
        return out

    return numba_scan


def make_torch_peer():
    """torch without autograd, a loop over t as a user would write it, on one thread."""
    try:
        import torch
    except ImportError:
        return None
    torch.set_num_threads(1)

    def run(g, u, s0, reverse):
        gate, inputs = torch.from_numpy(g), torch.from_numpy(u)
        state = torch.from_numpy(s0)
        out = torch.empty(g.shape, dtype=torch.float32)
        with torch.no_grad():
            for t in range(g.shape[1] - 1, -1, -1) if reverse else range(g.shape[1]):
                state = gate[:, t] * state + (1 - gate[:, t]) * inputs[:, t]
                out[:, t] = state
        return out

    return run


def make_jax_peer():
    try:
        import jax
        import jax.numpy as jnp
    except ImportError:
        return None

    @jax.jit
    def forward(g, u, s0):
        def step(h, gu):
            x, v = gu
            h = x * h + (1 - x) * v
            return h, h

        _, hs = jax.lax.scan(step, s0, (jnp.swapaxes(g, 0, 1), jnp.swapaxes(u, 0, 1)))
        return jnp.swapaxes(hs, 0, 1)

    def run(g, u, s0, reverse):
        if reverse:
            return np.asarray(forward(g[:, ::-1], u[:, ::-1], s0))[:, ::-1]
        return np.asarray(forward(g, u, s0))

    return run


def best_of(function: Callable[[], object], repetitions: int) -> float:
    best = float("inf")
    for _ in range(repetitions):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


LOOP_PEERS = {"torch loop"}


def measure(case: Case, repetitions: int, peers: dict[str, Callable], budget: float) -> None:
    g, u, s0 = case.make()
    runners: dict[str, Callable[[], object]] = {
        "scan": lambda: quorvel.fast_associative_scan(g, u, s0, case.reverse),
        "np.add": lambda: np.add(g, u),
    }
    for name, peer in peers.items():
        if name in LOOP_PEERS and not case.numpy_loop:
            continue  # a Python loop over t: timed only where the numpy loop is
        if name == "jax":
            # JAX takes its own copy of every array anyway.
            runners[name] = lambda peer=peer: peer(np.ascontiguousarray(g), np.ascontiguousarray(u), s0, case.reverse)
        else:
            runners[name] = lambda peer=peer: peer(g, u, s0, case.reverse)
    if case.numpy_loop:
        runners["numpy loop"] = lambda: numpy_loop(g, u, s0, case.reverse)
    for runner in runners.values():
        runner()  # warm up: compile, fault in pages
    for _ in range(repetitions):  # interleaved, so that noise hits every runner alike
        for name, runner in runners.items():
            case.times[name] = min(case.times.get(name, float("inf")), best_of(runner, 1))
    # Short cases are noisier: the ratio's two runners get further
    # interleaved rounds until the time budget is spent.
    rounds = int(budget / (case.times["scan"] + case.times["np.add"]))
    for _ in range(min(rounds, 1000)):
        for name in ("scan", "np.add"):
            case.times[name] = min(case.times[name], best_of(runners[name], 1))


def format_table(listing: list[Case], peers: list[str]) -> str:
    header = ["case", "scan (ms)", "np.add (ms)", "R = scan/np.add"]
    for peer in peers + ["numpy loop"]:
        header.append(f"{peer} / scan")
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for case in listing:
        t = case.times
        row = [case.name, f"{t['scan'] * 1e3:.3f}", f"{t['np.add'] * 1e3:.3f}", f"{t['scan'] / t['np.add']:.2f}"]
        for peer in peers + ["numpy loop"]:
            row.append(f"{t[peer] / t['scan']:.1f}x" if peer in t else "")
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def format_snn_table(listing: list[Case]) -> str:
    """The SNN shapes alone: the scan against the same recurrence as a loop over t."""
    peers = ["numpy loop", "numba", "torch loop"]
    header = ["(B, T, D)", "layout", "scan (ms)"] + [f"{peer} / scan" for peer in peers]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for case in listing:
        if not case.name.startswith(("C-order", "time-major")):
            continue
        layout, shape = case.name.split(" ", 1)
        t = case.times
        row = [shape, layout, f"{t['scan'] * 1e3:.2f}"]
        row += [f"{t[peer] / t['scan']:.1f}x" if peer in t else "" for peer in peers]
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def single_call_overhead(repetitions: int) -> float:
    g = np.full((1, 1, 1), 0.5, np.float32)
    u = np.ones((1, 1, 1), np.float32)
    s0 = np.zeros((1, 1), np.float32)
    calls = 20_000
    best = float("inf")
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(calls):
            quorvel.fast_associative_scan(g, u, s0)
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def machine_line() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (
        f"{cpu}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}"
    )


def plot(listing: list[Case], path: pathlib.Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    names = [case.name for case in listing]
    ratios = [case.times["scan"] / case.times["np.add"] for case in listing]
    figure, axis = plt.subplots(figsize=(10, 0.35 * len(names) + 1.5))
    axis.barh(names, ratios, color="tab:blue")
    axis.axvline(1.0, color="black", linewidth=0.8)
    axis.set_xlabel("scan time / np.add time on the same arrays (lower is better)")
    axis.invert_yaxis()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return True


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small shapes, few repetitions")
    parser.add_argument("--repetitions", type=int, default=None)
    parser.add_argument("--output", type=pathlib.Path, default=HERE / "results")
    parser.add_argument("--only", default="", help="measure only the cases whose name contains this text")
    arguments = parser.parse_args()
    repetitions = arguments.repetitions or (2 if arguments.quick else 7)

    peers: dict[str, Callable] = {}
    numba_peer = make_numba_peer()
    if numba_peer is not None:
        peers["numba"] = numba_peer
    jax_peer = make_jax_peer()
    if jax_peer is not None:
        peers["jax"] = jax_peer
    torch_peer = make_torch_peer()
    if torch_peer is not None:
        peers["torch loop"] = torch_peer

    listing = [case for case in cases(arguments.quick) if arguments.only in case.name]
    started = time.perf_counter()
    for case in listing:
        measure(case, repetitions, peers, budget=0.1 if arguments.quick else 0.5)
        print(f"{case.name}: R = {case.times['scan'] / case.times['np.add']:.2f}", file=sys.stderr)
    overhead = single_call_overhead(repetitions)

    table = format_table(listing, list(peers))
    summary = (
        f"Measured {datetime.date.today().isoformat()} on {machine_line()}.\n"
        f"Minimum of at least {repetitions} interleaved repetitions (more for the scan and np.add in short cases); "
        f"a (1, 1, 1) call takes {overhead * 1e6:.2f} µs.\n"
        f"Peers: {', '.join(peers) or 'none installed'}; the numpy loop runs one vectorised step at a time.\n"
    )
    print(summary)
    print(table)
    arguments.output.mkdir(parents=True, exist_ok=True)
    suffix = "-quick" if arguments.quick else ""
    (arguments.output / f"scan{suffix}.md").write_text(summary + "\n" + table + "\n")
    snn_table = format_snn_table(listing)
    (arguments.output / f"scan-snn{suffix}.md").write_text(summary + "\n" + snn_table + "\n")
    if plot(listing, arguments.output / f"scan{suffix}.png"):
        print(f"\nwrote {arguments.output / f'scan{suffix}.md'} and the chart beside it")
    print(f"benchmark took {time.perf_counter() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
