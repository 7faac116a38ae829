#!/usr/bin/env python3
"""Random action schedules against the simulated host bridge: whenever the
deployments are quiet, the records and the host must agree.

    bench/actions_soak.py [--schedules 100] [--seed S] [--steps 12] [--speed 300]
                          [--build DIR]

Each schedule starts the simulated host bridge (DIR/tools/host-sim/
tavu-host-sim with `-bridge-errors 0.05 -bridge-errors-acting 0.05 -seed S
-speed X` and two online R5000 pods, R5K-0001 and R5K-0002) and the service
(DIR/tavu52-brisk-nbx) on free loopback ports with a throw-away folder. The
service's bridge URL points at a proxy in this script, in front of the
simulator, which at random holds back (0.5 to 3 s, before or after the host
acts) or refuses with 503 the host's model-service stops and removals and the
job cancels. Then STEPS actions follow at random moments: creates, cancels,
deletes, retries, stops, starts, renames, a SIGKILL or SIGTERM of the service
followed by a start with the same flags on the same data folder, and waits for
a quiet spell.

Whenever no record of the user is queued, deploying or starting (before an
action, after a wait of at most 60 s, at the end), the host's truth is read
straight from the simulator (its process list, health probe, deploy record
and every job the proxy saw created) and the records from the API and from
deployments.json. Findings of checks 1 and 2 count once they have held for
30 s (the service's cancels and stops, asked again after a failure, take
that long at most through the proxy):

  1  every live host job is followed by a record ("hostJob") or a deployment
     in progress, and a running model service belongs to a succeeded, stopped
     or in-progress record on its pod, or to one that follows it ("hostJob",
     "release"); a job without any that ends other than cancelled, with no
     cancel reaching the host, counts too;
  2  a succeeded record has a healthy model service running on its pod; a
     cancelled, failed or stopped one has none, unless it follows it;
  3  no record goes without a delete answered 204, and none comes back after;
  4  right after a delete answered 204, nothing of it runs on the host: no
     job, and no model service on its pod unless another record of the user
     holds that pod;
  5  a record's progress never falls within one run (same startedAt), read
     every 0.3 s.

A further class, "service", notes a service that exited by itself, did not end
on SIGTERM, or did not come back.

--seed S runs the one schedule S again: the same actions on the same dice, as
far as the two programs' timing lets the record states repeat. The simulator's
dice are also rolled by this script's own reads, so a replay need not fail the
same bridge calls. The exit status is 1 when any check failed.
"""
import argparse
import contextlib
import http.client
import json
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from collections import Counter
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from loopback_http import child_env, exchange, free_ports  # noqa: E402

USER = "soak"
PODS = ("R5K-0001", "R5K-0002")
MODEL_SERVICE = "tavu52-brisk-origin"  # the one service id of the model on a pod
HEALTH_PROBE = {"port": 8005, "path": "/v1/models"}
ERROR_RATE = "0.05"

IN_PROGRESS = ("queued", "deploying", "starting")
HOLDS_SERVICE = ("succeeded", "stopped") + IN_PROGRESS
ENDED_WITHOUT_SERVICE = ("canceled", "failed", "stopped")
LIVE_JOB = ("queued", "running")
JOB_ENDS = ("succeeded", "failed", "canceled")

# Bounds that turn a hang into a finding or a note; no figure depends on them.
QUIET_LIMIT_SECONDS = 60
SETTLE_LIMIT_SECONDS = 30
DELETE_GRACE_SECONDS = 5
READY_LIMIT_SECONDS = 30
TERM_LIMIT_SECONDS = 20
SAMPLE_SECONDS = 0.3
FORWARD_TIMEOUT_SECONDS = 600  # a deploy call waits for the whole start
HOST_READ_TRIES = 40  # the injected errors hit this script's reads too

PROXY_REFUSE = 0.25
PROXY_DELAY = 0.35
PROXY_DELAY_SECONDS = (0.5, 3.0)

# Weights of the actions after the first create.
ACTIONS = {"create": 16, "cancel": 10, "delete": 12, "retry": 8, "stop": 8, "start": 8,
           "rename": 5, "kill": 5, "term": 5, "quiet": 14}
# The statuses each action is meant for; most picks aim at one of them.
SUITS = {"cancel": IN_PROGRESS, "delete": None, "retry": ("failed",), "stop": ("succeeded",),
         "start": ("stopped",), "rename": None}

CHECKS = {
    "1": "host work no record owns",
    "2": "record and host disagree",
    "3": "record lost, or back after its delete",
    "4": "work left after a delete answered 204",
    "5": "progress fell within one run",
    "service": "service exited, hung or did not come back",
}

PRINT_LOCK = threading.Lock()


def say(*lines):
    with PRINT_LOCK:
        print(*lines, sep="\n", flush=True)


def call(method, url, body=None):
    """(status, decoded JSON or text); (None, reason) when no answer came."""
    try:
        status, _, raw = exchange(method, url, USER, body)
    except (OSError, http.client.HTTPException) as err:
        return None, str(err)
    text = raw.decode("utf-8", errors="replace")
    try:
        return status, json.loads(text) if text.strip() else None
    except ValueError:
        return status, text


def short(answer, width=120):
    if isinstance(answer, dict):
        answer = answer.get("error") or answer.get("detail") or answer
    return " ".join(str(answer).split())[:width]


# ---- the proxy in front of the simulator ----

# The calls the proxy may hold back or refuse: model service stop and removal,
# artifact and image load job cancels.
FAULTY = (("POST", re.compile(r"^/model-host/v1/devices/[^/]+/process/stop$")),
          ("DELETE", re.compile(r"^/model-host/v1/devices/[^/]+/services/[^/]+$")),
          ("POST", re.compile(r"^/model-host/v1/artifacts/prepare/[^/]+/cancel$")),
          ("POST", re.compile(r"^/model-host/v1/devices/[^/]+/images/load/[^/]+/cancel$")))
PREPARE = re.compile(r"^/model-host/v1/artifacts/prepare$")
LOAD = re.compile(r"^/model-host/v1/devices/([^/]+)/images/load$")
CANCEL = re.compile(
    r"^/model-host/v1/(?:artifacts/prepare|devices/[^/]+/images/load)/([^/]+)/cancel$")


class BridgeProxy:
    """A threaded HTTP proxy on 127.0.0.1 in front of the simulator. It notes
    the job ids of every artifact download and image load the host created,
    and what became of every cancel."""

    def __init__(self, sim_port, seed):
        self.sim_port = sim_port
        self._dice = random.Random(f"{seed}/proxy")
        self._lock = threading.Lock()
        self._jobs = {}  # job id -> (kind, pod or None)
        self._cancels = {}  # job id -> outcomes: "refused", or the host's status
        self.faults = Counter()
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def relay(self):
                proxy.relay(self)

            do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = relay

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a caller that went away (the service was killed)

        self._server = Server(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def jobs(self):
        with self._lock:
            return dict(self._jobs)

    def cancel_reached_host(self, job_id):
        """Whether a cancel of the job was carried out: neither this proxy nor
        the host refused it (503), and it did not fail on the way (502)."""
        with self._lock:
            return any(outcome not in ("refused", 502, 503)
                       for outcome in self._cancels.get(job_id, ()))

    def _fate(self, method, path):
        """None, "refuse", or ("before"|"after", seconds)."""
        if not any(method == m and pattern.match(path) for m, pattern in FAULTY):
            return None
        with self._lock:
            roll = self._dice.random()
            if roll < PROXY_REFUSE:
                self.faults["refused"] += 1
                return "refuse"
            if roll < PROXY_REFUSE + PROXY_DELAY:
                self.faults["held back"] += 1
                return (self._dice.choice(("before", "after")),
                        self._dice.uniform(*PROXY_DELAY_SECONDS))
        return None

    def _forward(self, method, target, headers, body):
        connection = http.client.HTTPConnection("127.0.0.1", self.sim_port,
                                                timeout=FORWARD_TIMEOUT_SECONDS)
        try:
            connection.request(method, target, body=body, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def relay(self, handler):
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else None
        path = urllib.parse.urlsplit(handler.path).path
        headers = {name: handler.headers[name] for name in ("X-NB-User-ID", "Content-Type")
                   if handler.headers.get(name) is not None}
        fate = self._fate(handler.command, path)
        if fate == "refuse":
            status, payload = 503, b'{"detail":"the bench proxy refused the call"}'
        else:
            if fate and fate[0] == "before":
                time.sleep(fate[1])
            try:
                status, payload = self._forward(handler.command, handler.path, headers, body)
            except (OSError, http.client.HTTPException) as err:
                status, payload = 502, json.dumps({"detail": f"bench proxy: {err}"}).encode()
            if fate and fate[0] == "after":
                time.sleep(fate[1])
        self._note(handler.command, path, status, payload, fate)
        try:
            handler.send_response(status)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(payload)))
            handler.send_header("Connection", "close")
            handler.end_headers()
            handler.wfile.write(payload)
        except OSError:
            pass
        handler.close_connection = True

    def _note(self, method, path, status, payload, fate):
        if method != "POST":
            return
        kind = pod = None
        if PREPARE.match(path):
            kind = "download"
        elif m := LOAD.match(path):
            kind, pod = "imageLoad", urllib.parse.unquote(m[1])
        with self._lock:
            if kind:
                try:
                    job_id = json.loads(payload).get("jobId")
                except (ValueError, AttributeError):
                    job_id = None
                if job_id:
                    self._jobs[job_id] = (kind, pod)
            elif m := CANCEL.match(path):
                outcome = "refused" if fate == "refuse" else status
                self._cancels.setdefault(urllib.parse.unquote(m[1]), []).append(outcome)


# ---- the host's truth, asked of the simulator itself ----

@dataclass
class HostState:
    jobs: dict  # job id -> (kind, pod or None, status word; "gone" for 404, None unreadable)
    running: dict  # pod -> the model service is among the pod's processes (None: unreadable)
    healthy: dict  # pod -> the health probe passes
    deployed: dict  # pod -> status word of the model service's deploy record, "" when none

    def live_jobs(self):
        return {job_id: job for job_id, job in self.jobs.items() if job[2] in LIVE_JOB}


class HostView:
    def __init__(self, url):
        self.url = url
        self._ended = {}  # job id -> its final status, which never changes

    def _ask(self, method, path, body=None):
        for _ in range(HOST_READ_TRIES):
            status, answer = call(method, f"{self.url}/model-host/v1{path}", body)
            if status is not None and status < 500:
                return status, answer
            time.sleep(0.05)
        return None, None

    def job(self, job_id, kind, pod):
        if job_id in self._ended:
            return self._ended[job_id]
        quoted = urllib.parse.quote(job_id, safe="")
        path = (f"/artifacts/prepare/{quoted}" if kind == "download"
                else f"/devices/{urllib.parse.quote(pod, safe='')}/images/load/{quoted}")
        status, answer = self._ask("GET", path)
        if status == 404:
            return "gone"
        if status != 200 or not isinstance(answer, dict):
            return None
        word = answer.get("status", "")
        if word in JOB_ENDS:
            self._ended[job_id] = word
        return word

    def state(self, jobs):
        running, healthy, deployed = {}, {}, {}
        for pod in PODS:
            base = f"/devices/{urllib.parse.quote(pod, safe='')}"
            status, answer = self._ask("GET", f"{base}/process/status")
            running[pod] = (MODEL_SERVICE in (answer.get("services") or {})
                            if status == 200 and isinstance(answer, dict) else None)
            status, answer = self._ask("POST", f"{base}/services/health", HEALTH_PROBE)
            healthy[pod] = (bool(answer.get("healthy"))
                            if status == 200 and isinstance(answer, dict) else None)
            status, answer = self._ask("GET", f"{base}/services/progress?serviceId={MODEL_SERVICE}")
            deployed[pod] = (answer.get("status", "?") if status == 200 and isinstance(answer, dict)
                             else "" if status == 404 else None)
        return HostState({job_id: (kind, pod, self.job(job_id, kind, pod))
                          for job_id, (kind, pod) in sorted(jobs.items())},
                         running, healthy, deployed)


# ---- who owns what ----

def stored_work(record):
    return record.get("hostJob") or {}


def pending_release(record):
    """Host work an action is ending, written before the host is asked."""
    release = record.get("release")
    return release if isinstance(release, dict) else {}


def owned_jobs(record):
    """The host jobs the record follows or is ending."""
    jobs = (stored_work(record).get("jobId"),
            (pending_release(record).get("job") or {}).get("jobId"))
    return {job_id for job_id in jobs if job_id}


def follows_service(record, pod):
    """The record says its model service on `pod` may still run."""
    release = pending_release(record)
    for work in (stored_work(record), release.get("job") or {}):
        on = work.get("serialNumber") or record["pod"]
        if work.get("kind") == "serviceStart" and on == pod:
            return True
    return bool(release.get("stopService") or release.get("removeService")) and record["pod"] == pod


def job_owner(records, job_id, pod):
    """The record that follows the job or may have started it, or None."""
    for r in records:
        if job_id in owned_jobs(r):
            return r
    for r in records:
        if r["status"] in IN_PROGRESS and (pod is None or r["pod"] == pod):
            return r
    return None


def service_holder(records, pod):
    for r in records:
        if r["pod"] == pod and (r["status"] in HOLDS_SERVICE or follows_service(r, pod)):
            return r
    return None


def describe_job(job_id, job):
    kind, pod, status = job
    return f"{kind} job {job_id}{f' on {pod}' if pod else ''} ({status})"


def judge(records, host):
    """Checks 1 and 2 on one reading: a list of (check, subject, text)."""
    found = []
    for job_id, job in host.live_jobs().items():
        if job_owner(records, job_id, job[1]) is None:
            found.append(("1", f"job {job_id}", f"{describe_job(job_id, job)} runs; no record "
                          "follows it and no deployment is in progress"))
    for pod in PODS:
        if host.running[pod] and service_holder(records, pod) is None:
            found.append(("1", f"service {pod}", f"the model service runs on {pod}; no record "
                          "there is succeeded, stopped or in progress, or follows it"))
    for r in records:
        pod, status = r["pod"], r["status"]
        if status == "succeeded" and host.running[pod] is not None:
            if not (host.running[pod] and host.healthy[pod]):
                what = "runs but is not healthy" if host.running[pod] else "does not run"
                found.append(("2", f"record {r['id']}", f"{r['id']} on {pod} is succeeded, but "
                              f"the model service {what} (deploy record: "
                              f"{host.deployed[pod] or 'none'})"))
        elif status in ENDED_WITHOUT_SERVICE and host.running[pod] and not follows_service(r, pod):
            others = [o for o in records if o is not r and o["pod"] == pod
                      and o["status"] in ("succeeded",) + IN_PROGRESS]
            if not others:
                found.append(("2", f"record {r['id']}", f"{r['id']} on {pod} is {status}, but "
                              "the model service runs there and the record does not follow it"))
    return found


# ---- the two programs ----

class Program:
    """A child whose output goes to folder/<name>.log, appended over restarts."""

    def __init__(self, name, folder, args):
        self.name = name
        self.args = args
        self.log = folder / f"{name}.log"
        self.process = None
        self.stopped_by_us = False

    def start(self):
        with open(self.log, "ab") as out:
            self.process = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, env=child_env())
        self.stopped_by_us = False

    def running(self):
        return self.process is not None and self.process.poll() is None

    def signal(self, sig, limit):
        """Sends `sig`; the exit code, or None when it did not end within `limit`."""
        self.stopped_by_us = True
        if not self.running():
            return self.process.returncode if self.process else None
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.running():
            if self.signal(signal.SIGTERM, 10) is None:
                self.process.kill()
                self.process.wait()

    def tail(self, lines=2):
        """The last lines of the log, on one line."""
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                last = [line.strip()[:200] for line in f.readlines()[-lines:]]
        except OSError:
            return ""
        return " | ".join(last)

    def exit_text(self, code):
        if code is not None and code < 0:
            with contextlib.suppress(ValueError):
                return f"signal {signal.Signals(-code).name}"
        return f"status {code}"

    def wait_ready(self, url, ready):
        deadline = time.monotonic() + READY_LIMIT_SECONDS
        while time.monotonic() < deadline:
            if not self.running():
                return False
            status, _ = call("GET", url)
            if status is not None and ready(status):
                return True
            time.sleep(0.1)
        return False


class ScheduleEnded(Exception):
    """The schedule cannot go on (a program did not come up)."""


# ---- one schedule ----

@dataclass
class Finding:
    check: str
    text: str


@dataclass
class Outcome:
    seed: int
    seconds: float = 0.0
    findings: list = field(default_factory=list)
    actions: Counter = field(default_factory=Counter)
    answers: Counter = field(default_factory=Counter)  # (action, status) -> times
    checks: int = 0
    unquiet: int = 0  # waits for a quiet spell that reached their limit
    restarts: int = 0
    faults: Counter = field(default_factory=Counter)
    history: list = field(default_factory=list)


class Schedule:
    def __init__(self, seed, args, binaries):
        self.seed = seed
        self.args = args
        self.binaries = binaries
        self.rng = random.Random(seed)
        self.out = Outcome(seed)
        self.began = time.monotonic()
        self.lock = threading.Lock()
        self.known = {}  # record id -> pod, every record the service showed
        self.deleted = set()  # answered 204
        self.unsure = set()  # a delete went unanswered
        self.status = {}  # record id -> its last status read
        self.samples = {}  # record id -> (startedAt, progress, service generation)
        self.generation = 0  # counts the service's starts
        self.reported = set()  # (check, subject) already reported

    # -- findings and history --

    def note(self, text):
        self.out.history.append(f"{time.monotonic() - self.began:6.1f}s  {text}")

    def find(self, check, subject, text):
        with self.lock:
            if (check, subject) in self.reported:
                return
            self.reported.add((check, subject))
            self.out.findings.append(Finding(check, text))
        self.note(f"FINDING {check}: {text}")
        say(f"  seed {self.seed}: check {check} failed: {text}")

    # -- the service's API --

    def api(self, method, path="", body=None):
        return call(method, f"{self.service_url}/api/v1/deployments{path}", body)

    def read_file(self):
        """The user's records as deployments.json holds them: id -> record."""
        try:
            with open(self.data / "deployments.json", encoding="utf-8") as f:
                stored = json.load(f)
        except (OSError, ValueError):
            return {}
        return {r["id"]: r for r in stored if isinstance(r, dict) and r.get("userId") == USER}

    def records(self):
        """The records the API shows, each with its stored work from the file;
        None when the service did not answer."""
        stored = self.read_file()
        with self.lock:
            ids = set(self.known) - self.deleted
        ids |= set(stored)
        records = []
        for rid in sorted(ids):
            status, answer = self.api("GET", f"/{rid}")
            if status is None:
                return None
            if status != 200 or not isinstance(answer, dict):
                continue
            record = dict(stored.get(rid, {}))
            record.update(answer)
            record["pod"] = answer.get("serialNumber", "")
            records.append(record)
            with self.lock:
                self.status[rid] = answer.get("status", "")
                if rid not in self.known and rid not in self.deleted:
                    self.known[rid] = record["pod"]
        return records

    def learn(self, answer):
        """Takes the records of a create's or an action's answer."""
        for record in (answer.get("records") or [answer]) if isinstance(answer, dict) else []:
            if isinstance(record, dict) and record.get("id"):
                rid = record["id"]
                if rid in self.deleted:
                    self.find("3", f"back {rid}",
                              f"{rid}, deleted with 204, came back in an answer")
                with self.lock:
                    self.known[rid] = record.get("serialNumber", "")
                    self.status[rid] = record.get("status", "")

    # -- the progress sampler (check 5) --

    def sample(self, stop):
        while not stop.wait(SAMPLE_SECONDS):
            with self.lock:
                ids = sorted(set(self.known) - self.deleted)
            for rid in ids:
                if stop.is_set():
                    return
                status, record = self.api("GET", f"/{rid}")
                if status != 200 or not isinstance(record, dict):
                    continue
                with self.lock:
                    self.status[rid] = record.get("status", "")
                    before = self.samples.get(rid)
                    now = (record.get("startedAt"), record.get("progress", 0), self.generation)
                    self.samples[rid] = now
                if before and before[0] == now[0] and now[1] < before[1]:
                    across = " across a restart of the service" if before[2] != now[2] else ""
                    self.find("5", f"fell {rid} {now[0]} {now[1]}",
                              f"{rid} ({record.get('status')}/{record.get('stage')}) progress "
                              f"{before[1]} -> {now[1]} in the run started {now[0]}{across}")

    # -- the service's life --

    def start_service(self):
        for _ in range(3):
            self.service.start()
            self.generation += 1
            if self.service.wait_ready(f"{self.service_url}/api/v1/health", lambda s: s == 200):
                return
            self.service.stop()
            time.sleep(1)
        self.find("service", "start", f"the service did not come up; log: {self.service.tail()}")
        raise ScheduleEnded()

    def alive(self):
        """Starts the service again when it ended without being asked."""
        if self.service.running():
            return
        code = self.service.process.returncode
        self.find("service", f"exit {self.generation}",
                  f"the service exited by itself ({self.service.exit_text(code)}); log: "
                  f"{self.service.tail()}")
        self.start_service()
        self.check_presence("after the service exited")

    def restart(self, sig):
        name = "SIGKILL" if sig == signal.SIGKILL else "SIGTERM"
        code = self.service.signal(sig, TERM_LIMIT_SECONDS)
        if sig == signal.SIGTERM and code != 0:
            if code is None:
                self.service.process.kill()
                self.service.process.wait()
            self.find("service", f"term {self.generation}",
                      "SIGTERM: the service " + (f"did not end within {TERM_LIMIT_SECONDS} s"
                                                 if code is None
                                                 else f"ended with {self.service.exit_text(code)}"))
        self.note(f"{name}: ended with {self.service.exit_text(code)}; started again")
        self.out.restarts += 1
        self.start_service()
        self.check_presence(f"after the {name}")

    # -- check 3 --

    def check_presence(self, when):
        stored = self.read_file()
        with self.lock:
            kept = sorted(set(self.known) - self.deleted - self.unsure)
            deleted = sorted(self.deleted)
        for rid in kept:
            status, answer = self.api("GET", f"/{rid}")
            if status == 404:
                self.find("3", f"lost {rid}", f"{rid} on {self.known[rid]} is gone {when}, "
                          "though no delete of it answered 204")
        for rid in deleted:
            status, _ = self.api("GET", f"/{rid}")
            if status == 200 or rid in stored:
                where = "the API shows it" if status == 200 else "deployments.json still holds it"
                self.find("3", f"back {rid}", f"{rid}, deleted with 204, is back {when}: {where}")

    # -- checks 1 and 2 at a quiet spell --

    def reading(self):
        records = None
        for _ in range(3):
            self.alive()
            records = self.records()
            if records is not None:
                break
            time.sleep(0.5)
        if records is None:
            return None, None
        return records, self.host.state(self.proxy.jobs())

    def quiet_check(self, wait):
        """Waits (up to QUIET_LIMIT_SECONDS when `wait`) until no record is in
        progress, then checks; False when the records were not quiet."""
        deadline = time.monotonic() + (QUIET_LIMIT_SECONDS if wait else 0)
        while True:
            self.alive()
            records = self.records()
            busy = [r for r in records or [] if r["status"] in IN_PROGRESS]
            if records is not None and not busy:
                break
            if time.monotonic() >= deadline:
                if wait:
                    self.out.unquiet += 1
                    self.note("not quiet within the limit: "
                              + ", ".join(f"{r['id'][:8]} {r['status']}/{r.get('stage')}"
                                          for r in busy))
                return False
            time.sleep(0.5)
        self.out.checks += 1
        self.check_presence("at a quiet spell")
        settle_until = time.monotonic() + SETTLE_LIMIT_SECONDS
        first = None
        while True:
            records, host = self.reading()
            if records is None:
                return False
            found = judge(records, host)
            if first is None:
                first = (found, host)
            if not found or time.monotonic() >= settle_until:
                break
            if any(r["status"] in IN_PROGRESS for r in records):
                return True  # something started again; the next spell checks
            time.sleep(1)
        for check, subject, text in found:
            self.find(check, subject, text + self.context(records))
        # A job no record owned that ended on its own during the wait, with no
        # cancel of it reaching the host, was left running.
        for check, subject, _ in first[0]:
            if not subject.startswith("job "):
                continue
            job_id = subject[4:]
            job = host.jobs.get(job_id)
            if (job and job[2] in ("succeeded", "failed")
                    and not self.proxy.cancel_reached_host(job_id)):
                self.find("1", subject, f"{describe_job(job_id, job)}: ran to its end with no "
                          "record following it and no cancel of it reaching the host")
        return True

    def context(self, records):
        parts = []
        for r in records:
            work = stored_work(r)
            release = pending_release(r)
            parts.append(f"{r['id'][:8]} {r['pod']} {r['status']}/{r.get('stage')}"
                         + (f" hostJob={work.get('kind')}:{work.get('jobId', '')}" if work else "")
                         + (f" release={release.get('reason')}" if release else ""))
        return f"  [records: {'; '.join(parts) or 'none'}]"

    # -- check 4 --

    def check_delete(self, rid, pod, before):
        began = time.monotonic()
        first = None
        while True:
            records, host = self.reading()
            if records is None:
                return
            # Work already reported as left over is not this delete's.
            with self.lock:
                known_leaks = {subject for check, subject in self.reported if check == "1"}
            found = {}  # subject -> text
            for job_id, job in host.live_jobs().items():
                if (job_owner(records, job_id, job[1]) is None
                        and f"job {job_id}" not in known_leaks):
                    found[f"job {job_id}"] = describe_job(job_id, job)
            if service_holder(records, pod) is None and f"service {pod}" not in known_leaks:
                if host.running[pod]:
                    found[f"service {pod}"] = f"the model service runs on {pod}"
                elif host.deployed[pod] in ("running", "complete"):
                    found[f"service {pod}"] = (f"the model service is still deployed on {pod} "
                                               f"(deploy record {host.deployed[pod]}, not running)")
            if first is None:
                first = found
            if not found or time.monotonic() - began >= DELETE_GRACE_SECONDS:
                break
            time.sleep(0.5)
        waited = time.monotonic() - began
        for subject, text in first.items():
            later = "still there" if subject in found else "gone"
            self.find("4", f"{subject} after delete {rid}",
                      f"delete of {rid} ({before} on {pod}) answered 204, but {text} "
                      f"({later} {waited:.1f} s later)" + self.context(records))

    # -- the actions --

    def pick(self, action):
        with self.lock:
            ids = sorted(set(self.known) - self.deleted)
            suited = [rid for rid in ids
                      if SUITS.get(action) and self.status.get(rid) in SUITS[action]]
        if suited and self.rng.random() < 0.8:
            return self.rng.choice(suited)
        return self.rng.choice(ids) if ids else None

    def answered(self, action, status, answer, target=""):
        self.out.actions[action] += 1
        self.out.answers[(action, status)] += 1
        text = "no answer" if status is None else str(status)
        if status is None or status >= 400:
            text += f" {short(answer, 80)}"
        self.note(f"{action} {target}-> {text}")

    def create(self):
        both = self.rng.random() < 0.15
        pods = list(PODS) if both else [self.rng.choice(PODS)]
        body = {"serialNumbers": pods} if both else {"serialNumber": pods[0]}
        body["mode"] = "single-stream"
        if self.rng.random() < 0.3:
            body["stopExisting"] = True
        status, answer = self.api("POST", "", body)
        if (status == 409 and isinstance(answer, dict) and answer.get("requiresConfirmation")
                and not answer.get("blocked")):
            self.answered("create", status, answer, f"{','.join(pods)} ")
            body["stopExisting"] = True  # the user confirms, as the web interface asks
            status, answer = self.api("POST", "", body)
        self.answered("create", status, answer, f"{','.join(pods)} ")
        if status == 202:
            self.learn(answer)

    def act_on(self, action):
        rid = self.pick(action)
        if rid is None:
            return self.create()
        target = f"{rid[:8]} ({self.status.get(rid, '?')}) "
        if action == "delete":
            status, before = self.api("GET", f"/{rid}")
            before = (before.get("status", "?") if status == 200 and isinstance(before, dict)
                      else "?")
            status, answer = self.api("DELETE", f"/{rid}")
            self.answered(action, status, answer, target)
            if status == 204:
                with self.lock:
                    self.deleted.add(rid)
                    self.unsure.discard(rid)
                self.check_delete(rid, self.known.get(rid, ""), before)
            elif status is None:
                with self.lock:
                    self.unsure.add(rid)
            return
        if action == "rename":
            status, answer = self.api("PATCH", f"/{rid}",
                                      {"deviceName": f"舱 {self.rng.randrange(1000)}"})
        else:
            status, answer = self.api("POST", f"/{rid}/{action}")
        self.answered(action, status, answer, target)
        if status in (200, 202):
            self.learn(answer)

    def step(self, action):
        if action == "create":
            self.create()
        elif action in ("kill", "term"):
            self.out.actions[action] += 1
            self.restart(signal.SIGKILL if action == "kill" else signal.SIGTERM)
        elif action == "quiet":
            self.out.actions[action] += 1
            self.note("waiting for a quiet spell")
            self.quiet_check(wait=True)
        else:
            self.act_on(action)

    # -- the whole schedule --

    def run(self):
        with contextlib.ExitStack() as stack:
            folder = Path(tempfile.mkdtemp(prefix="actions_soak."))
            stack.callback(shutil.rmtree, folder, ignore_errors=True)
            try:
                self.run_in(folder, stack)
            except ScheduleEnded:
                pass
        self.out.seconds = time.monotonic() - self.began
        return self.out

    def run_in(self, folder, stack):
        self.data = folder / "data"
        self.data.mkdir()
        config = folder / "pods.json"
        config.write_text(json.dumps({"pods": [
            {"serialNumber": pod, "name": f"算力舱 {n}", "model": "R5000",
             "services": {"tavu3tts": {"memoryUsage": 6 << 30}}}
            for n, pod in enumerate(PODS, 1)]}))
        sim_port, service_port = free_ports(2)
        sim = Program("sim", folder, [
            self.binaries["sim"], "-host", "127.0.0.1", "-port", str(sim_port),
            "-config", str(config), "-speed", f"{self.args.speed:g}",
            "-bridge-errors", ERROR_RATE, "-bridge-errors-acting", ERROR_RATE,
            "-seed", str(self.seed)])
        sim.start()
        stack.callback(sim.stop)
        sim_url = f"http://127.0.0.1:{sim_port}"
        # Any answer means it listens: the probe rolls the error dice as well.
        if not sim.wait_ready(f"{sim_url}/model-host/v1/capabilities", lambda s: True):
            self.find("service", "sim", f"the simulator did not come up; log: {sim.tail()}")
            raise ScheduleEnded()
        self.host = HostView(sim_url)
        self.proxy = BridgeProxy(sim_port, self.seed)
        stack.callback(lambda: self.out.faults.update(self.proxy.faults))
        stack.callback(self.proxy.close)
        self.service_url = f"http://127.0.0.1:{service_port}"
        self.service = Program("service", folder, [
            self.binaries["service"], "-port", str(service_port),
            "-backend-url", self.proxy.url, "-data-dir", str(self.data)])
        stack.callback(self.service.stop)  # before the proxy and the simulator
        self.start_service()
        stop = threading.Event()
        sampler = threading.Thread(target=self.sample, args=(stop,), daemon=True)
        sampler.start()
        stack.callback(sampler.join, 10)
        stack.callback(stop.set)
        names, weights = zip(*ACTIONS.items())
        for n in range(self.args.steps):
            if n == 0:
                self.step("create")
                continue
            action = self.rng.choices(names, weights)[0]
            time.sleep(self.rng.uniform(0, 2) if self.rng.random() < 0.6
                       else self.rng.uniform(2, 10))
            self.alive()
            if action != "quiet":
                self.quiet_check(wait=False)
            self.step(action)
        self.note("end of the schedule")
        self.quiet_check(wait=True)


# ---- the report ----

def report(outcomes, seconds):
    actions = Counter()
    answers = Counter()
    for o in outcomes:
        actions += o.actions
        answers += o.answers
    lines = ["", f"schedules run: {len(outcomes)}",
             f"checks made: {sum(o.checks for o in outcomes)}, waits without a quiet spell: "
             f"{sum(o.unquiet for o in outcomes)}, service restarts: "
             f"{sum(o.restarts for o in outcomes)}",
             "proxy faults on stops, removals and cancels: " + (", ".join(
                 f"{k} {v}" for k, v in sum((o.faults for o in outcomes), Counter()).items())
                 or "none"),
             "actions:"]
    for action in ACTIONS:
        if not actions[action]:
            continue
        codes = sorted(((status, n) for (a, status), n in answers.items() if a == action),
                       key=lambda item: (item[0] is None, item[0] or 0))
        detail = ", ".join(f"{'none' if s is None else s}×{n}" for s, n in codes)
        lines.append(f"  {action:7} {actions[action]:4}"
                     + (f"   answers {detail}" if detail else ""))
    lines.append("violations by check:")
    counts = Counter(f.check for o in outcomes for f in o.findings)
    for check, meaning in CHECKS.items():
        lines.append(f"  {check:7} {counts[check]:4}   {meaning}")
    failing = [o.seed for o in outcomes if o.findings]
    lines.append(f"failing seeds: {' '.join(map(str, failing)) or 'none'}")
    lines.append(f"wall time: {seconds:.1f} s")
    say(*lines)
    return bool(failing)


def binaries_copy(build, folder):
    """Copies of the two programs, so that a build meanwhile changes nothing."""
    found = {"service": build / "tavu52-brisk-nbx", "sim": build / "tools/host-sim/tavu-host-sim"}
    copies = {}
    for name, path in found.items():
        if not path.is_file():
            raise FileNotFoundError(f"{path} is missing; build it first")
        copies[name] = str(shutil.copy2(path, folder / path.name))
    return copies


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--schedules", type=int, default=100,
                        help="random schedules to run (default 100)")
    parser.add_argument("--seed", type=int,
                        help="run the one schedule with this seed (a failing seed to replay)")
    parser.add_argument("--steps", type=int, default=12, help="actions per schedule (default 12)")
    parser.add_argument("--speed", type=float, default=300,
                        help="the simulator's simulated seconds per real second (default 300)")
    parser.add_argument("--build", type=Path, default=ROOT / "build",
                        help="the build folder with the two programs (default build/)")
    args = parser.parse_args()
    if args.schedules < 1 or args.steps < 1 or args.speed <= 0:
        parser.error("want --schedules and --steps of 1 or more and --speed above 0")
    seeds = ([args.seed] if args.seed is not None
             else [random.SystemRandom().randrange(1, 2**31) for _ in range(args.schedules)])

    # SIGTERM unwinds like Ctrl-C, so the children and folders go either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    began = time.monotonic()
    outcomes = []
    programs = Path(tempfile.mkdtemp(prefix="actions_soak.bin."))
    try:
        binaries = binaries_copy(args.build.resolve(), programs)
        say(f"{len(seeds)} schedules of {args.steps} actions, simulator speed {args.speed:g}, "
            f"bridge errors {ERROR_RATE} refused + {ERROR_RATE} after acting")
        for n, seed in enumerate(seeds, 1):
            outcome = Schedule(seed, args, binaries).run()
            outcomes.append(outcome)
            say(f"[{n}/{len(seeds)}] seed {seed}: {sum(outcome.actions.values())} actions, "
                f"{outcome.checks} checks, {outcome.restarts} restarts, "
                f"{len(outcome.findings)} violations, {outcome.seconds:.1f} s")
            if outcome.findings:
                say(f"  actions of seed {seed}:", *(f"    {line}" for line in outcome.history))
    except KeyboardInterrupt:
        say("interrupted")
    except FileNotFoundError as err:
        print(f"actions_soak: {err}", file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(programs, ignore_errors=True)
    return 1 if report(outcomes, time.monotonic() - began) else 0


if __name__ == "__main__":
    sys.exit(main())
