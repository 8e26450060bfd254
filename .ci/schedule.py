"""Runs CI's jobs side by side, as many at once as this process may use cores.

    python .ci/schedule.py JOB ...    each JOB "name|needs|stages": the jobs it waits for and the
                                      stages of .ci/run it runs, both space-separated

A job starts once every job it needs has passed, the first ready one in the order given taking
the next free slot; its output is printed whole when it ends. A job whose needs failed does not
run. The run fails if any job fails. At the end: each job's start, end and minutes, each stage's
minutes, the CPU each job used, and the critical path: from the job that ended last back to the
start, through what each job waited for (a job it needs, or a free slot).
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

STAGE_TIME = re.compile(r"^=== stage (\S+) took (\d+) s ===$", re.M)


@dataclass
class Job:
    name: str
    needs: list[str]
    stages: list[str]
    process: subprocess.Popen[bytes] | None = None
    log: str = ""
    start: float = 0.0
    end: float = 0.0
    passed: bool | None = None
    stage_times: list[tuple[str, int]] = field(default_factory=list)
    cpu: float = 0.0  # seconds of CPU, the job's and its children's


def parse(argument: str) -> Job:
    name, needs, stages = (part.split() for part in argument.split("|"))
    return Job(name[0], needs, stages)


def critical_path(jobs: dict[str, Job]) -> list[Job]:
    """From the job that ended last back to the start: each job's predecessor is what it waited
    for, the job that ended last before it started (one of its needs, or the job whose end freed
    the slot it took)."""
    ran = [job for job in jobs.values() if job.end > 0]
    path = [max(ran, key=lambda job: job.end)]
    while path[-1].start > 1.0:
        job = path[-1]
        before = [other for other in ran if other is not job and other.end <= job.start + 1.0]
        if not before:
            break
        path.append(max(before, key=lambda other: other.end))
    return path[::-1]


def main() -> int:
    jobs = {job.name: job for job in map(parse, sys.argv[1:])}
    slots = len(os.sched_getaffinity(0))
    print(f"{len(jobs)} jobs on {slots} cores, {slots} at a time", flush=True)
    began = time.monotonic()
    logs = tempfile.mkdtemp(prefix="ci-jobs-")
    waiting = list(jobs.values())
    running: list[Job] = []
    while waiting or running:
        for job in list(waiting):
            needed = [jobs[name] for name in job.needs]
            if any(other.passed is False for other in needed):
                job.passed = False
                job.log = f"not run: {', '.join(o.name for o in needed if o.passed is False)} failed\n"
                waiting.remove(job)
                print(f"\n##### job {job.name}: {job.log}", flush=True)
            elif all(other.passed for other in needed) and len(running) < slots:
                job.log = os.path.join(logs, f"{job.name}.log")
                job.start = time.monotonic() - began
                with open(job.log, "wb") as out:
                    job.process = subprocess.Popen(["bash", ".ci/run", *job.stages], stdout=out,
                                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                waiting.remove(job)
                running.append(job)
        time.sleep(0.5)
        for job in list(running):
            assert job.process is not None
            pid, status, usage = os.wait4(job.process.pid, os.WNOHANG)
            if pid == 0:
                continue
            running.remove(job)
            job.end = time.monotonic() - began
            job.passed = os.waitstatus_to_exitcode(status) == 0
            job.cpu = usage.ru_utime + usage.ru_stime
            with open(job.log, encoding="utf-8", errors="replace") as out:
                text = out.read()
            job.stage_times = [(name, int(seconds)) for name, seconds in STAGE_TIME.findall(text)]
            print(text, end="", flush=True)
            print(f"\n##### job {job.name} ({' '.join(job.stages)}): {'passed' if job.passed else 'FAILED'}"
                  f" in {(job.end - job.start) / 60:.1f} min", flush=True)
    print(f"\n===== times on {slots} cores (minutes from the start; cpu: minutes of CPU it used) =====")
    for job in sorted(jobs.values(), key=lambda j: j.start):
        stages = ", ".join(f"{name} {seconds / 60:.1f}" for name, seconds in job.stage_times)
        print(f"{job.name:12} {job.start / 60:5.1f} -> {job.end / 60:5.1f}  ({(job.end - job.start) / 60:4.1f},"
              f" cpu {job.cpu / 60:4.1f})  {'passed' if job.passed else 'FAILED'}  stages: {stages}")
    print(f"CPU of all jobs: {sum(job.cpu for job in jobs.values()) / 60:.1f} min")
    path = critical_path(jobs)
    print("critical path: " + " -> ".join(f"{job.name} ({(job.end - job.start) / 60:.1f})" for job in path))
    print(f"whole run: {(time.monotonic() - began) / 60:.1f} min")
    failed = [job.name for job in jobs.values() if not job.passed]
    if failed:
        print(f"failed: {' '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
