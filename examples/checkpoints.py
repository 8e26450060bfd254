"""Checkpoints of a data-parallel run: written atomically after each epoch, the newest one found
again by whichever rank holds it.

A checkpoint is one file, `epoch-NNNN.pt`, in the run's checkpoint directory, written by torch.save
to a temporary name, flushed and synced to the disk, then renamed over its final name, so that a
process killed while writing leaves either the previous checkpoint or the new one, never a torn
file. The two newest are kept.

On several hosts every host's first process writes its own copy (each to its own disk, or the same
file on a shared one: the replicas are bit-identical, so are the copies). On a resume every rank
reports the newest epoch it can read, and the lowest rank holding the newest of all sends it to
the others, so a rank 0 that a restart placed on another host still resumes where the run stopped.
"""

from __future__ import annotations

import os
import pathlib
import re
import socket
from typing import Any

import torch
import torch.distributed as dist

NAME = re.compile(r"epoch-(\d{4,})\.pt")
KEPT = 2


def path_of(directory: pathlib.Path, epoch: int) -> pathlib.Path:
    return directory / f"epoch-{epoch:04d}.pt"


def saved_epochs(directory: pathlib.Path | None) -> list[int]:
    """The epochs whose checkpoints `directory` holds, oldest first (temporary files ignored)."""
    if directory is None or not directory.is_dir():
        return []
    return sorted(int(match[1]) for entry in directory.iterdir() if (match := NAME.fullmatch(entry.name)))


def write_atomically(path: pathlib.Path, content: dict[str, Any]) -> None:
    """torch.save of `content` to `path`, which holds the old file or the whole new one at any moment."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{socket.gethostname()}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as file:
            torch.save(content, file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)
    # The rename itself reaches the disk only once the directory is synced.
    directory = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def save(directory: pathlib.Path, epoch: int, content: dict[str, Any]) -> None:
    """Writes epoch `epoch`'s checkpoint and removes all but the newest `KEPT`."""
    write_atomically(path_of(directory, epoch), content)
    for old in saved_epochs(directory)[:-KEPT]:
        path_of(directory, old).unlink(missing_ok=True)


def newest_on_ranks(directory: pathlib.Path | None) -> list[int]:
    """The newest epoch each rank holds a checkpoint of (0 for none), on every rank (a collective)."""
    newest_here = (saved_epochs(directory) or [0])[-1]
    newest: list[int] = [0] * dist.get_world_size()
    dist.all_gather_object(newest, newest_here)
    return newest


def share_newest(directory: pathlib.Path | None, held: list[int], rank: int) -> dict[str, Any] | None:
    """The newest checkpoint of all that `held` (from `newest_on_ranks`) lists, on every rank (a
    collective: the lowest rank holding it sends it), or None if no rank holds one."""
    epoch = max(held)
    if epoch == 0:
        return None
    source = held.index(epoch)
    box: list[dict[str, Any] | None] = [None]
    if rank == source:
        assert directory is not None
        box[0] = torch.load(path_of(directory, epoch), weights_only=True)
    dist.broadcast_object_list(box, src=source)
    return box[0]
