"""Checkpoints of a data-parallel run: written atomically after each epoch, the newest one found
again by whichever rank holds it.

A checkpoint is one file, `epoch-NNNN.pt`, in the run's checkpoint directory, written by torch.save
to a temporary name, flushed and synced to the disk, then renamed over its final name, so that a
process killed while writing leaves either the previous checkpoint or the new one, never a torn
file. The two newest are kept. A checkpoint is taken on a resume only if it loads and records the
epoch its name gives; otherwise the one before it is, with a warning.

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
import sys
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
    """Writes epoch `epoch`'s checkpoint, then removes those of the epochs before the newest `KEPT`
    and any named after a later epoch (not this run's: the newest intact one was resumed from, and
    a file named after a later epoch would be taken for this run's next)."""
    write_atomically(path_of(directory, epoch), content)
    for old in saved_epochs(directory):
        if old <= epoch - KEPT or old > epoch:
            path_of(directory, old).unlink(missing_ok=True)


def require_writable(directory: pathlib.Path) -> None:
    """Creates `directory` if need be and checks that a file can be written there, before the first
    epoch trains (a read-only directory failed only after it)."""
    try:
        directory.mkdir(parents=True, exist_ok=True)
        probe = directory / f".writable.{socket.gethostname()}.{os.getpid()}"
        probe.write_bytes(b"")
        probe.unlink()
    except OSError as error:
        raise PermissionError(f"cannot write checkpoints to {directory}: {error}") from error


def newest_intact(directory: pathlib.Path | None) -> tuple[int, dict[str, Any] | None]:
    """The newest checkpoint in `directory` that loads and records the epoch its name gives, and that
    epoch; (0, None) for none. One that does not (a file cut short, a copy under another epoch's
    name) is passed over for the one before it, with a warning."""
    for epoch in reversed(saved_epochs(directory)):
        assert directory is not None
        path = path_of(directory, epoch)
        try:
            content = torch.load(path, weights_only=True)
        except Exception as error:  # torch's reader raises RuntimeError, pickle others
            print(f"warning: {path} cannot be read ({type(error).__name__}: {error}); trying the checkpoint before "
                  "it", file=sys.stderr, flush=True)
            continue
        if not isinstance(content, dict) or content.get("epoch") != epoch:
            recorded = content.get("epoch") if isinstance(content, dict) else None
            print(f"warning: {path} records epoch {recorded}, not {epoch}: passed over", file=sys.stderr, flush=True)
            continue
        return epoch, content
    return 0, None


def newest_on_ranks(directory: pathlib.Path | None) -> tuple[list[int], list[int], dict[str, Any] | None]:
    """On every rank (a collective): the newest intact epoch each rank holds a checkpoint of and
    the newest any file there is named after (0 for none), and this rank's newest intact
    checkpoint itself."""
    newest_here, content = newest_intact(directory)
    named_here = (saved_epochs(directory) or [0])[-1]
    newest: list[tuple[int, int]] = [(0, 0)] * dist.get_world_size()
    dist.all_gather_object(newest, (newest_here, named_here))
    return [intact for intact, _ in newest], [named for _, named in newest], content


def share_newest(mine: dict[str, Any] | None, held: list[int], rank: int) -> dict[str, Any] | None:
    """The newest checkpoint of all that `held` (from `newest_on_ranks`) lists, on every rank (a
    collective: the lowest rank holding it sends `mine`), or None if no rank holds one."""
    epoch = max(held)
    if epoch == 0:
        return None
    source = held.index(epoch)
    box: list[dict[str, Any] | None] = [mine if rank == source else None]
    dist.broadcast_object_list(box, src=source)
    return box[0]
