#!/usr/bin/env python3
"""Deployments against a host bridge that fails some of its calls: how many
end well, what the failed ones say, and whether they leave host jobs running.

    bench/bridge_errors.py [--rate 0.1] [--acting] [--seeds 1,2,3] [--deployments 6]
                           [--speed 200] [--service PATH] [--sim PATH]

For each seed it starts the simulated host bridge (build/tools/host-sim/
tavu-host-sim) with `-bridge-errors RATE` (refusals; `--acting`:
`-bridge-errors-acting RATE`, failures after the host acted) `-seed SEED
-log-requests` and the
service (build/tavu52-brisk-nbx) in front of it, both on free loopback ports
with a throw-away folder. It asks for one deployment per identity (bench-1,
bench-2, ...), each on that identity's online pod R5K-0001, and follows every
record the API accepted to its final status, polling every 0.3 s and noting
each time the progress went down.

For every deployment that did not succeed it prints the error and the log,
and asks the simulator for the host jobs of that identity (each identity has
its own jobs, and runs one deployment here, so they are all that run's). A
job still queued or running when the failure is seen counts as left running
unless it ends "canceled" within CANCEL_GRACE_SECONDS: a failed run may cancel
its jobs just after it closed its record.

Why -speed 200 by default: the service prepares one runtime image at a time,
so the identities' downloads run one after another. At 200 a deployment
takes about 28 s (the download about 7 s of it) and each further one adds
12 to 18 s, so six end in about two minutes; yet the download still lasts
long enough for the service to poll it several times (each poll a roll of the
error dice) and for this script to find a job that a failed run left behind
before it ends by itself.

It measures and reports: the exit status is 0 whatever the deployments did,
and a last line says ALL ACCEPTED DEPLOYMENTS SUCCEEDED or FAILURES.
"""
import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from loopback_http import child_env, exchange, free_ports, simulator_calls  # noqa: E402

POD = "R5K-0001"  # every identity's online, supported pod in the simulator
POLL_SECONDS = 0.3
# Bounds that only turn a hang into a reported failure; no figure depends on them.
FOLLOW_LIMIT_SECONDS = 1800
READY_LIMIT_SECONDS = 30
# The create request meets the bridge errors too; a web interface tries again.
CREATE_ATTEMPTS = 5
CREATE_RETRY_SECONDS = 2
# A failed run may still be cancelling its jobs (the cancel has 5 s) when its
# record already says "failed".
CANCEL_GRACE_SECONDS = 15
# The bench's own calls to the simulator roll the same error dice.
SIM_ATTEMPTS = 10
# Marks the bench's own calls in the simulator's request log.
BENCH_QUERY = "from=bench"

FINAL = ("succeeded", "failed", "canceled", "stopped")
LIVE_JOB = ("queued", "running")
UNREADABLE = "unreadable"
JOB_CREATING = ("artifact-prepare", "image-load")
JOB_KINDS = {"prep": "artifact download", "load": "image load"}

PRINT_LOCK = threading.Lock()


def say(*lines):
    with PRINT_LOCK:
        print(*lines, sep="\n", flush=True)


def call(method, url, user=None, body=None):
    """Returns (status, decoded JSON body, or its text when it is not JSON).
    Raises OSError when no answer arrives."""
    status, _, raw = exchange(method, url, user, body)
    text = raw.decode("utf-8", errors="replace")
    try:
        return status, json.loads(text) if text.strip() else None
    except ValueError:
        return status, text


def summary(record):
    text = f"{record.get('status')}/{record.get('stage')} {record.get('progress')}%"
    return text + (f" error={record['error']}" if record.get("error") else "")


def short(answer):
    """An API answer in one line, for the report."""
    if isinstance(answer, dict):
        answer = answer.get("error") or answer.get("detail") or answer
    return " ".join(str(answer).split())[:200]


# ---- the two programs ----

class Child:
    """A program whose output goes to a file; stop() ends it."""

    def __init__(self, name, folder, *args):
        self.name = name
        self.log = folder / f"{name}.log"
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, env=child_env())

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.running():
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def tail(self, lines=20):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f"--- {self.name}\n" + "".join(f.readlines()[-lines:])

    def wait_ready(self, url, ready):
        """Waits until `ready(status)` holds for a GET of `url`."""
        deadline = time.monotonic() + READY_LIMIT_SECONDS
        while time.monotonic() < deadline:
            if not self.running():
                raise RuntimeError(f"{self.name} exited with {self.process.returncode}\n"
                                   f"{self.tail()}")
            try:
                if ready(call("GET", url)[0]):
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"{url} did not answer within {READY_LIMIT_SECONDS} s\n{self.tail()}")


@dataclass
class BridgeCall:
    """One line of the simulator's request log."""
    method: str
    target: str
    user: str
    status: int
    endpoint: str

    @property
    def by_bench(self):
        return BENCH_QUERY in urllib.parse.urlsplit(self.target).query


JOB_ID = re.compile(r"/((?:prep|load)-\d+)(?:/|$)")


def job_id_in(target):
    """The job id a request target names, or None."""
    m = JOB_ID.search(urllib.parse.urlsplit(target).path)
    return m[1] if m else None


class Simulator:
    """The simulated host bridge, its request log and its job endpoints."""

    def __init__(self, child, url):
        self.child = child
        self.url = url

    def calls(self):
        return [BridgeCall(call["method"], call["target"], call.get("user", ""),
                           int(call["status"]), call["endpoint"])
                for call in simulator_calls(self.child.log)]

    def job_status(self, job_id, user):
        """The status word of the artifact or image load job `job_id` of
        `user`; None when `user` has no such job, UNREADABLE when the injected
        errors (which hit the bench's calls too) failed every try."""
        if job_id.startswith("prep-"):
            path = f"/artifacts/prepare/{job_id}"
        else:
            path = f"/devices/{POD}/images/load/{job_id}"
        for _ in range(SIM_ATTEMPTS):
            status, answer = call("GET", f"{self.url}/model-host/v1{path}?{BENCH_QUERY}", user)
            if status == 200 and isinstance(answer, dict):
                return answer.get("status", "")
            if not (isinstance(answer, dict)
                    and str(answer.get("detail", "")).startswith("simulated host failure")):
                return None
            time.sleep(0.05)
        return UNREADABLE

    def jobs_of(self, user):
        """Every job of `user`: job id -> its status word. Jobs carry one
        numbering across identities and kinds ("prep-0001", "load-0002", ...),
        and a job that the service never polled or cancelled does not show up
        in the log, so every number up to the count of creating calls (plus a
        margin for calls still waiting to be logged) is asked under both kinds.
        A job that cannot be read is listed only when the log ties it to
        `user`."""
        calls = [c for c in self.calls() if not c.by_bench]
        creating = sum(1 for c in calls if c.method == "POST" and c.endpoint in JOB_CREATING)
        owners = {job_id: c.user for c in calls if (job_id := job_id_in(c.target))}
        jobs = {}
        for number in range(1, creating + 4):
            for prefix in JOB_KINDS:
                job_id = f"{prefix}-{number:04d}"
                status = self.job_status(job_id, user)
                if status == UNREADABLE and owners.get(job_id) != user:
                    continue
                if status is not None:
                    jobs[job_id] = status
                    break
        return jobs

    def cancels_asked(self, user, job_id):
        """The answers the simulator gave to the service's cancels of the job."""
        return [c.status for c in self.calls()
                if not c.by_bench and c.user == user and c.endpoint.endswith("-cancel")
                and job_id_in(c.target) == job_id]


@dataclass
class Service:
    child: Child
    url: str


# ---- following one deployment ----

@dataclass
class Job:
    job_id: str
    first: str  # status word when the failure was seen
    last: str   # status word when the grace period ended, or when the job ended in it
    ended_after: float | None = None  # seconds from the failure seen to the job's end
    cancels: list = field(default_factory=list)

    @property
    def watched(self):
        """Whether the grace period has to show how the job ends."""
        return self.first in LIVE_JOB or self.first == UNREADABLE

    @property
    def left_running(self):
        if self.first == UNREADABLE:
            return self.last in LIVE_JOB
        return self.first in LIVE_JOB and self.last != "canceled"

    def describe(self):
        kind = JOB_KINDS[self.job_id.split("-")[0]]
        if not self.watched:
            fate = f"{self.first} before the failure was seen"
        else:
            fate = f"{self.first} when the failure was seen, "
            if self.ended_after is not None:
                fate += f"{self.last} {self.ended_after:.1f} s later"
            else:
                fate += f"still {self.last} {CANCEL_GRACE_SECONDS} s later"
        asked = ", ".join(map(str, self.cancels)) or "none"
        verdict = "  LEFT RUNNING" if self.left_running else ""
        return f"{self.job_id} {kind}: {fate}; service's cancels answered: {asked}{verdict}"


@dataclass
class Deployment:
    user: str
    creates: list = field(default_factory=list)  # one line per create attempt
    id: str | None = None
    last: dict | None = None  # the last record read
    final: bool = False
    regressions: list = field(default_factory=list)
    read_errors: list = field(default_factory=list)
    seconds: float = 0.0
    jobs: list = field(default_factory=list)
    doubled: list = field(default_factory=list)  # creating calls that made a second job
    note: str = ""  # why following stopped early

    @property
    def status(self):
        if self.id is None:
            return "refused"
        return self.last["status"] if self.final else "unfinished"

    @property
    def error(self):
        return (self.last or {}).get("error") or self.note or "(no error text)"


def create(service_url, deployment):
    """Asks for the deployment, trying again after a 5xx or a lost answer as
    the web interface would. Sets `id` only when the API answered 202."""
    url = f"{service_url}/api/v1/deployments"
    body = {"serialNumber": POD, "mode": "single-stream"}
    for attempt in range(1, CREATE_ATTEMPTS + 1):
        try:
            status, answer = call("POST", url, deployment.user, body)
        except OSError as err:
            status, answer = None, str(err)
        deployment.creates.append(f"{status}: {short(answer)}" if status != 202 else "202")
        if status == 202:
            deployment.id = answer["id"]
            deployment.last = answer
            return
        if status is not None and status < 500:
            return  # a refusal that asking again will not change
        if attempt < CREATE_ATTEMPTS:
            time.sleep(CREATE_RETRY_SECONDS)


def follow(service, sim, deployment, stop):
    """Polls the record to a final status, noting every fall of the progress,
    then looks at the host jobs of a run that did not succeed."""
    start = time.monotonic()
    item = f"{service.url}/api/v1/deployments/{deployment.id}"
    while not stop.is_set():
        if time.monotonic() - start > FOLLOW_LIMIT_SECONDS:
            deployment.note = f"not final after {FOLLOW_LIMIT_SECONDS} s"
            break
        if not service.child.running():
            deployment.note = f"the service exited with {service.child.process.returncode}"
            break
        try:
            status, record = call("GET", item, deployment.user)
        except OSError as err:
            status, record = None, str(err)
        if status != 200 or not isinstance(record, dict):
            deployment.read_errors.append(f"{status}: {short(record)}")
        else:
            before = deployment.last
            if before and record.get("progress", 0) < before.get("progress", 0):
                deployment.regressions.append(f"{summary(before)} -> {summary(record)}")
            deployment.last = record
            if record.get("status") in FINAL:
                deployment.final = True
                break
        stop.wait(POLL_SECONDS)
    deployment.seconds = time.monotonic() - start
    if deployment.status != "succeeded" and not stop.is_set() and sim.child.running():
        deployment.jobs = check_jobs(sim, deployment.user, stop)
    if not stop.is_set():
        tries = len(deployment.creates)
        say(f"  {deployment.user:9} {deployment.status:10} {deployment.seconds:6.1f} s"
            + (f"  (created on try {tries})" if tries > 1 else "")
            + ("" if deployment.status == "succeeded" else f"  {short(deployment.error)}"))


def check_jobs(sim, user, stop):
    """The identity's jobs: what they were when the failure was seen and, for
    those live or unreadable then, how they ended within the grace period.
    The service's cancels are read from the log after it."""
    jobs = [Job(job_id, status, status) for job_id, status in sim.jobs_of(user).items()]
    watched = [job for job in jobs if job.watched]
    seen = time.monotonic()
    while watched and time.monotonic() - seen < CANCEL_GRACE_SECONDS and not stop.is_set():
        stop.wait(POLL_SECONDS)
        for job in list(watched):
            status = sim.job_status(job.job_id, user)
            if status is None:
                continue
            job.last = status
            if status not in LIVE_JOB and status != UNREADABLE:
                job.ended_after = time.monotonic() - seen
                watched.remove(job)
    for job in jobs:
        job.cancels = sim.cancels_asked(user, job.job_id)
    return sorted(jobs, key=lambda job: job.job_id.split("-")[1])


# ---- one seed ----

@dataclass
class SeedResult:
    seed: int
    deployments: list
    seconds: float
    service_calls: int
    service_5xx: int
    creating_5xx: int  # failed calls that start work: prepare, image load, deploy

    def count(self, status):
        return sum(1 for d in self.deployments if d.status == status)

    @property
    def accepted(self):
        return [d for d in self.deployments if d.id is not None]

    @property
    def jobs_left(self):
        return sum(1 for d in self.deployments for job in d.jobs if job.left_running)

    @property
    def regressions(self):
        return sum(len(d.regressions) for d in self.deployments)

    @property
    def doubled(self):
        return sum(1 for d in self.deployments if d.doubled)


def run_seed(args, seed):
    say(f"seed {seed}: bridge errors {args.rate:g}, speed {args.speed:g}, "
        f"{args.deployments} deployments")
    start = time.monotonic()
    stop = threading.Event()
    followers = []
    # Unwinds in reverse: followers told to stop, the service stopped, then
    # the simulator, the followers joined, and the folder removed last.
    with contextlib.ExitStack() as stack:
        folder = Path(tempfile.mkdtemp(prefix="bridge_errors."))
        stack.callback(shutil.rmtree, folder, ignore_errors=True)
        stack.callback(lambda: [follower.join(10) for follower in followers])
        (folder / "data").mkdir()
        sim_port, service_port = free_ports(2)

        errors = "-bridge-errors-acting" if args.acting else "-bridge-errors"
        sim = Simulator(Child("sim", folder, args.sim, "-host", "127.0.0.1", "-port", str(sim_port),
                              "-speed", f"{args.speed:g}", errors, f"{args.rate:g}",
                              "-seed", str(seed), "-log-requests"),
                        f"http://127.0.0.1:{sim_port}")
        stack.callback(sim.child.stop)
        # Any answer means it listens: the ready probe rolls the dice as well.
        sim.child.wait_ready(f"{sim.url}/model-host/v1/capabilities?{BENCH_QUERY}",
                             lambda status: True)
        service = Service(Child("service", folder, args.service, "-port", str(service_port),
                                "-backend-url", sim.url, "-data-dir", str(folder / "data")),
                          f"http://127.0.0.1:{service_port}")
        stack.callback(service.child.stop)
        stack.callback(stop.set)
        service.child.wait_ready(f"{service.url}/api/v1/health", lambda status: status == 200)

        deployments = []
        for n in range(1, args.deployments + 1):
            deployment = Deployment(f"bench-{n}")
            deployments.append(deployment)
            create(service.url, deployment)
            if deployment.id is None:
                say(f"  {deployment.user:9} refused    after {len(deployment.creates)} tries: "
                    f"{deployment.creates[-1]}")
                continue
            # Followed from the 202 on, so no fall of the progress goes unseen.
            follower = threading.Thread(target=follow, args=(service, sim, deployment, stop),
                                        daemon=True)
            follower.start()
            followers.append(follower)
        for follower in followers:
            while follower.is_alive():  # a join with a time-out lets Ctrl-C through
                follower.join(0.5)

        by_service = [c for c in sim.calls() if not c.by_bench]
        # A creating call answered 2xx, or 500 after the host acted, made a job;
        # 503 never does.
        for d in deployments:
            for endpoint in JOB_CREATING:
                made = sum(1 for c in by_service if c.user == d.user and c.method == "POST"
                           and c.endpoint == endpoint and (c.status < 300 or c.status == 500))
                if made > 1:
                    d.doubled.append(f"{made} × {endpoint}")
        result = SeedResult(seed, deployments, time.monotonic() - start, len(by_service),
                            sum(1 for c in by_service if c.status >= 500),
                            sum(1 for c in by_service if c.method == "POST" and c.status >= 500
                                and c.endpoint in JOB_CREATING + ("deploy",)))
    report_seed(result)
    return result


def report_seed(result):
    for d in result.deployments:
        if (d.status in ("succeeded", "refused") and not d.regressions and not d.read_errors
                and not d.doubled):
            continue
        lines = [f"--- seed {result.seed}, {d.user}: {d.status} after {d.seconds:.1f} s"
                 + (f" (deployment {d.id})" if d.id else "")]
        if d.status not in ("succeeded", "refused"):
            lines.append(f"error: {d.error}")
            lines.append("log:")
            lines += [f"  {entry.get('timestamp', '')[11:23]}  {entry.get('message', '')}"
                      for entry in (d.last or {}).get("logs", [])]
            lines.append(f"host jobs of {d.user}:")
            lines += [f"  {job.describe()}" for job in d.jobs] or ["  none"]
        lines += [f"progress fell: {text}" for text in d.regressions]
        lines += [f"second job: {text}" for text in d.doubled]
        if d.read_errors:
            lines.append(f"record reads that failed: {len(d.read_errors)}, "
                         f"last {d.read_errors[-1]}")
        say(*lines)


# ---- the report ----

COLUMNS = (("seed", 5), ("accepted", 9), ("succeeded", 9), ("failed", 6), ("other", 5),
           ("jobs left", 9), ("doubled", 7), ("regressions", 11), ("bridge calls", 12), ("5xx", 5),
           ("creating 5xx", 12), ("wall s", 7))


def table_row(label, results, requested):
    """The figures of `results` added up, as one line of the table."""
    accepted = sum(len(r.accepted) for r in results)
    succeeded = sum(r.count("succeeded") for r in results)
    failed = sum(r.count("failed") for r in results)
    cells = (label, f"{accepted}/{requested * len(results)}", succeeded, failed,
             accepted - succeeded - failed, sum(r.jobs_left for r in results),
             sum(r.doubled for r in results), sum(r.regressions for r in results), sum(r.service_calls for r in results),
             sum(r.service_5xx for r in results), sum(r.creating_5xx for r in results),
             f"{sum(r.seconds for r in results):.1f}")
    return " ".join(f"{cell:>{width}}" for cell, (_, width) in zip(cells, COLUMNS))


def report(results, requested):
    lines = ["", " ".join(f"{name:>{width}}" for name, width in COLUMNS)]
    lines += [table_row(r.seed, [r], requested) for r in results]
    lines.append(table_row("total", results, requested))

    unhappy = [(r.seed, d) for r in results for d in r.deployments if d.status != "succeeded"]
    if unhappy:
        lines.append("")
        lines += [f"seed {seed} {d.user}: {d.status}: "
                  + (f"create answered {', '.join(d.creates)}" if d.status == "refused"
                     else short(d.error))
                  for seed, d in unhappy]
    accepted = [d for r in results for d in r.accepted]
    not_succeeded = sum(1 for d in accepted if d.status != "succeeded")
    jobs = sum(r.jobs_left for r in results)
    regressions = sum(r.regressions for r in results)
    doubled = sum(r.doubled for r in results)
    lines.append("")
    if accepted and not not_succeeded and not jobs and not regressions and not doubled:
        lines.append("ALL ACCEPTED DEPLOYMENTS SUCCEEDED")
    else:
        lines.append(f"FAILURES: {not_succeeded} of {len(accepted)} accepted deployments did not "
                     f"succeed, {jobs} host jobs left running, {doubled} with a second job, "
                     f"{regressions} progress regressions")
    say(*lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rate", type=float, default=0.1,
                        help="share of bridge calls that fail with 500 or 503 (default 0.1)")
    parser.add_argument("--acting", action="store_true",
                        help="the host carries the failing calls out, then answers 500 "
                             "(-bridge-errors-acting); without it, it refuses them untouched")
    parser.add_argument("--seeds", default="1,2,3",
                        type=lambda text: [int(seed) for seed in text.split(",") if seed.strip()],
                        help="comma-separated seeds of the error dice, a run each (default 1,2,3)")
    parser.add_argument("--deployments", type=int, default=6,
                        help="deployments per seed, one identity each (default 6)")
    parser.add_argument("--speed", type=float, default=200,
                        help="simulated seconds per real second (default 200)")
    parser.add_argument("--service", default=str(ROOT / "build/tavu52-brisk-nbx"),
                        help="the service binary (default build/tavu52-brisk-nbx)")
    parser.add_argument("--sim", default=str(ROOT / "build/tools/host-sim/tavu-host-sim"),
                        help="the simulator binary (default build/tools/host-sim/tavu-host-sim)")
    args = parser.parse_args()
    if not 0 <= args.rate <= 1 or args.deployments < 1 or args.speed <= 0 or not args.seeds:
        parser.error("want --rate in 0..1, --deployments and --speed above 0, and a seed")
    for path in (args.service, args.sim):
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable; build it first")

    # SIGTERM unwinds like Ctrl-C, so the children and folders go either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        results = [run_seed(args, seed) for seed in args.seeds]
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except RuntimeError as err:  # a program that did not come up
        print(f"bridge_errors: {err}", file=sys.stderr)
        return 1
    report(results, args.deployments)
    return 0


if __name__ == "__main__":
    sys.exit(main())
