"""The facts every rank of a data-parallel run must share, checked before the first step.

Ranks that disagree on a seed, a setting, the data or a library version still train: DDP averages
whatever gradients arrive, the samplers split the data by each rank's own seed (so one host trains
on another's test images), and the replicas part without an error. `require_agreement` gathers
each rank's facts in one collective and raises the same error on every rank when any differ,
naming each fact that differs and the ranks that hold each value.
"""

from __future__ import annotations

from collections.abc import Mapping

import torch.distributed as dist


class RanksDisagree(RuntimeError):
    pass


def disagreements(facts: list[Mapping[str, str]]) -> list[str]:
    """One line per fact whose value is not the same on every rank: 'seed: 0 on ranks 0, 1; 1 on rank 2'."""
    lines = []
    for name in sorted({name for rank_facts in facts for name in rank_facts}):
        holders: dict[str, list[int]] = {}
        for rank, rank_facts in enumerate(facts):
            holders.setdefault(rank_facts.get(name, "(missing)"), []).append(rank)
        if len(holders) > 1:
            lines.append(f"{name}: " + "; ".join(
                f"{value} on rank{'s' if len(ranks) > 1 else ''} {', '.join(map(str, ranks))}"
                for value, ranks in holders.items()))
    return lines


def require_agreement(facts: Mapping[str, str]) -> None:
    """Raises RanksDisagree on every rank unless every rank passed the same `facts` (a collective)."""
    gathered: list[Mapping[str, str]] = [{}] * dist.get_world_size()
    dist.all_gather_object(gathered, dict(facts))
    differences = disagreements(gathered)
    if differences:
        raise RanksDisagree("the ranks of this run disagree, so their replicas would part; start every "
                            "rank with the same code, versions, data and settings:\n  " + "\n  ".join(differences))
