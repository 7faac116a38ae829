#!/usr/bin/env python3
"""The watch of deployed models: how soon a record shows a model that stopped
answering and one that answers again, what the watch costs the host, and
whether a host that refuses calls gets a healthy model called unhealthy.

    bench/watch.py [--interval 1] [--minutes 30] [--seed 1] [--service PATH] [--sim PATH]

Scaling. The service probes every INTERVAL real seconds (-watch-interval),
and that interval stands for the default 30 s: the simulator runs at
-speed 30/INTERVAL, so one interval of the run is 30 simulated seconds, as in
production, and the model's startup and restart take as many intervals as
they would there. Times are given in real seconds and in intervals; a figure
in intervals times 30 s is the figure at the default interval.

Each scenario starts a fresh simulator (-config: four online R5000 pods with
the runtime image already on them, -log-requests) and service on free
loopback ports with a throw-away folder, asks for one deployment on each pod
(one identity) and follows the identity's records through the event stream,
noting when each one's status, serviceHealth or message changes.

  crash  -service-fault crash:1800 (60 intervals after the model became
         healthy). Until the crash: the service's bridge calls per record
         (from the simulator's request log). The crash: the time from the
         crash to the record showing "unhealthy". The model comes back by
         itself (the container restarts it and it loads again, 800 simulated
         seconds): the time from its first answer to the record showing
         "healthy".
  hang   -service-fault hang:315 (10.5 intervals after, so that it falls
         elsewhere between two probes than the crash): the time from the hang
         to the record showing "unhealthy".
  noise  -bridge-errors 0.1, no fault, MINUTES simulated minutes (2 intervals
         a minute) once all four records succeeded: how often a record showed
         "unhealthy" (a false verdict) and, counted apart and allowed,
         "unreachable".

The fault's moment is the simulator's schedule: the moment the model became
healthy plus AFTER. The bench asks the simulator's deploy progress of each pod
(calls marked from=bench, left out of every count) finely around the moments
it waits for, and takes the last answer before a change as its moment, so a
delay is never under-stated; it also reports how far the fault it saw lay
from the schedule. The model's return after the crash is the first progress
answer with health "healthy" again, taken the same way.

Goals: a crash (and a hang) shows within 2 intervals plus the probe's
time-out of 10 s, 70 s at the default interval, that is 2.33 intervals here;
at most 2 bridge calls per record per minute at the default interval; no
false "unhealthy" in any scenario. A summary table ends the run; the exit
status is 1 when a goal is missed or a figure could not be measured, 2 when
a program is missing.
"""
import argparse
import datetime
import json
import shutil
import statistics
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from loopback_http import (EventStream, exchange, simulator_calls, start_pair,  # noqa: E402
                           stop_all)

USER = "watch"
PODS = [f"R5K-W00{n}" for n in range(1, 5)]
SERVICE_ID = "tavu52-brisk-origin"
BENCH_QUERY = "from=bench"
# What the scaling keeps: one watch interval is this many simulated seconds.
DEFAULT_INTERVAL_SECONDS = 30
PROBE_TIMEOUT_SECONDS = 10
DETECT_GOAL_INTERVALS = 2 + PROBE_TIMEOUT_SECONDS / DEFAULT_INTERVAL_SECONDS
CALLS_GOAL_PER_MINUTE = 2
# Fault moments, in intervals after the model became healthy.
CRASH_AFTER_INTERVALS = 60
# Half an interval more than a whole number: the hang falls elsewhere between
# two probes than the crash.
HANG_AFTER_INTERVALS = 10.5
# The simulator's model comes back this long after a crash (its restart wait
# and its load); only when to ask finely depends on it.
CRASH_RETURN_SIM_SECONDS = 800
# Polls of the simulator's progress: coarse, and fine around an awaited change.
COARSE_SECONDS = 0.25
FINE_SECONDS = 0.02
FINE_LEAD_SECONDS = 1.5
# The calls window leaves this much (in intervals) at either end.
CALLS_MARGIN_INTERVALS = 1
# Bounds that only turn a hang into a reported failure.
DEPLOY_LIMIT_SECONDS = 300
SHOW_LIMIT_INTERVALS = 20
CREATE_ATTEMPTS = 5
RETRY_ATTEMPTS = 3


def call(method, url, body=None):
    status, _, raw = exchange(method, url, USER, body)
    text = raw.decode("utf-8", errors="replace")
    try:
        return status, json.loads(text) if text.strip() else None
    except ValueError:
        return status, text


def log_time(text):
    return datetime.datetime.fromisoformat(text).timestamp()


# ---- what the records showed ----

@dataclass
class Change:
    at: float
    status: str
    health: str
    message: str


class Records:
    """Follows the identity's records through the event stream on a thread of
    its own; keeps each record's changes of status, serviceHealth and message,
    with the moment the bench saw them."""

    def __init__(self, url):
        self.changes = {}  # deployment id -> [Change]
        self.ended = None  # why the stream ended early
        self._lock = threading.Lock()
        self._stream = EventStream(f"{url}/api/v1/deployments/events", USER, timeout=None)
        if self._stream.status != 200:
            raise RuntimeError(f"event stream answered {self._stream.status}")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _note(self, record, at):
        change = Change(at, record.get("status") or "", record.get("serviceHealth") or "",
                        record.get("message") or "")
        with self._lock:
            seen = self.changes.setdefault(record["id"], [])
            if not seen or (seen[-1].status, seen[-1].health, seen[-1].message) != (
                    change.status, change.health, change.message):
                seen.append(change)

    def _read(self):
        try:
            while (event := self._stream.next()) is not None:
                at = time.time()
                kind, _, data = event
                if kind == "snapshot":
                    for record in json.loads(data):
                        self._note(record, at)
                elif kind == "record":
                    self._note(json.loads(data), at)
            self.ended = "the event stream ended"
        except (OSError, ValueError) as err:
            self.ended = f"the event stream broke: {err}"

    def of(self, deployment):
        with self._lock:
            return list(self.changes.get(deployment, []))

    def first(self, deployment, health, after=0.0):
        """The first moment at or after `after` the record showed `health`."""
        return next((c.at for c in self.of(deployment) if c.at >= after and c.health == health),
                    None)

    def spells(self, deployment, health, before=None):
        """How often the record entered `health` (before `before`, if given)."""
        count, last = 0, ""
        for c in self.of(deployment):
            if before is not None and c.at >= before:
                break
            if c.health == health and last != health:
                count += 1
            last = c.health
        return count

    def close(self):
        self._stream.abort()
        self._thread.join(timeout=5)
        self._stream.close()


# ---- the simulator's side of one pod ----

@dataclass
class PodTimes:
    """Moments on the simulator's side of one pod, each the last progress
    answer before the change (and the first one after, for its resolution)."""
    pod: str
    healthy: float | None = None     # the model became healthy
    fault_seen: float | None = None  # the fault showed in the progress
    back: float | None = None        # after a crash: healthy again
    resolution: list = field(default_factory=list)


def progress(sim_url, pod):
    status, answer = call("GET", f"{sim_url}/model-host/v1/devices/{pod}/services/progress"
                                 f"?serviceId={SERVICE_ID}&{BENCH_QUERY}")
    return answer if status == 200 and isinstance(answer, dict) else None


def watch_pod(sim_url, times, kind, after_real, return_real, stop):
    """Asks the pod's progress until the model became healthy, then until the
    fault showed and, for a crash, until the model was healthy again."""
    def wait_for(changed, fine_from=None, fine_when=lambda p: False):
        before = time.time()
        while not stop.is_set():
            now = time.time()
            answer = progress(sim_url, times.pod)
            if answer is not None and changed(answer):
                times.resolution.append(now - before)
                return before
            before = now
            fine = (fine_from is not None and now >= fine_from) or (
                answer is not None and fine_when(answer))
            stop.wait(FINE_SECONDS if fine else COARSE_SECONDS)
        return None

    def healthy(p):
        return p.get("state") == "running" and p.get("health") == "healthy"

    times.healthy = wait_for(healthy, fine_when=lambda p: p.get("stage") == "health_check")
    if times.healthy is None or kind is None:
        return
    due = times.healthy + after_real
    times.fault_seen = wait_for(lambda p: not healthy(p), fine_from=due - FINE_LEAD_SECONDS)
    if times.fault_seen is None or kind != "crash":
        return
    times.back = wait_for(healthy, fine_from=due + return_real - FINE_LEAD_SECONDS)


# ---- one scenario ----

@dataclass
class Run:
    name: str
    deployments: dict = field(default_factory=dict)  # pod -> deployment id
    pods: dict = field(default_factory=dict)         # pod -> PodTimes
    records: Records | None = None
    succeeded_at: dict = field(default_factory=dict)  # pod -> first "succeeded" seen
    retries: int = 0  # retries of deployments that failed
    calls: list = field(default_factory=list)
    seconds: float = 0.0
    problems: list = field(default_factory=list)


def create_all(url, run):
    """One deployment per pod; a create that answers 5xx (the host's refused
    calls reach it too) is asked again, as the web interface would."""
    for pod in PODS:
        for _ in range(CREATE_ATTEMPTS):
            try:
                status, answer = call("POST", f"{url}/api/v1/deployments",
                                      {"serialNumber": pod, "mode": "single-stream"})
            except OSError as err:
                status, answer = None, str(err)
            if status == 202:
                run.deployments[pod] = answer["id"]
                break
            if status is not None and status < 500:
                break
            time.sleep(2)
        if pod not in run.deployments:
            run.problems.append(f"{pod}: the create answered {status}: {answer}")


def wait_succeeded(url, run, deadline):
    """Waits until every record succeeded; a failed one is retried (the
    host's refused calls may fail a deployment)."""
    retries = dict.fromkeys(run.deployments, 0)
    while time.time() < deadline:
        pending = False
        for pod, deployment in run.deployments.items():
            if pod in run.succeeded_at:
                continue
            changes = run.records.of(deployment)
            last = changes[-1] if changes else None
            if last and last.status == "succeeded":
                run.succeeded_at[pod] = next(c.at for c in changes if c.status == "succeeded")
                continue
            pending = True
            if last and last.status in ("failed", "stopped", "canceled") \
                    and retries[pod] < RETRY_ATTEMPTS:
                retries[pod] += 1
                run.retries += 1
                status, _ = call("POST", f"{url}/api/v1/deployments/{deployment}/retry")
                if status not in (200, 202):
                    time.sleep(1)
        if not pending:
            return True
        if run.records.ended:
            run.problems.append(run.records.ended)
            return False
        time.sleep(0.2)
    missing = [pod for pod in run.deployments if pod not in run.succeeded_at]
    run.problems.append(f"not succeeded within {DEPLOY_LIMIT_SECONDS} s: {', '.join(missing)}")
    return False


def scenario(args, name, sim_flags, kind=None, after_intervals=0, hold_seconds=0.0):
    """One scenario: deploys on the four pods and waits for what `kind`
    (crash, hang or None) brings, or for `hold_seconds` after every record
    succeeded."""
    interval = args.interval
    speed = DEFAULT_INTERVAL_SECONDS / interval
    folder = Path(tempfile.mkdtemp(prefix="watch-bench."))
    children, run, stop, threads = [], Run(name), threading.Event(), []
    began = time.time()
    print(f"{name}: deploying on {len(PODS)} pods ...", flush=True)
    try:
        config = folder / "pods.json"
        config.write_text(json.dumps({"pods": [
            {"serialNumber": pod, "name": f"bench {n}", "model": "R5000", "imagePreloaded": True}
            for n, pod in enumerate(PODS, 1)]}))
        sim_url, url, service = start_pair(
            folder, children, args.sim, args.service,
            ("-speed", f"{speed:g}", "-config", str(config), "-log-requests", *sim_flags),
            ("-watch-interval", f"{round(interval * 1000)}ms"))
        run.records = Records(url)
        after_real = after_intervals * interval
        return_real = CRASH_RETURN_SIM_SECONDS / speed
        # Without a fault nothing is asked of the simulator: the bench's calls
        # would roll the error dice of the service's.
        for pod in PODS if kind else ():
            run.pods[pod] = PodTimes(pod)
            thread = threading.Thread(target=watch_pod, daemon=True, args=(
                sim_url, run.pods[pod], kind, after_real, return_real, stop))
            thread.start()
            threads.append(thread)
        create_all(url, run)
        if not run.deployments or not wait_succeeded(url, run, began + DEPLOY_LIMIT_SECONDS):
            return run
        if kind is None:
            end = max(run.succeeded_at.values()) + hold_seconds
            while time.time() < end and service.poll() is None and not run.records.ended:
                time.sleep(0.2)
        else:
            # Until every record showed its verdict: "unhealthy" after the
            # fault and, after a crash, "healthy" after the model's return.
            limit = SHOW_LIMIT_INTERVALS * interval
            while service.poll() is None and not run.records.ended:
                times = list(run.pods.values())
                if any(t.healthy is None for t in times):
                    if time.time() > began + DEPLOY_LIMIT_SECONDS:
                        break
                    time.sleep(0.2)
                    continue
                faults = [t.healthy + after_real for t in times]
                pending = [t for t, fault in zip(times, faults)
                           if run.records.first(run.deployments[t.pod], "unhealthy", fault) is None
                           or (kind == "crash" and (t.back is None or run.records.first(
                               run.deployments[t.pod], "healthy", t.back) is None))]
                if not pending:
                    break
                waited_from = max(faults) + (return_real if kind == "crash" else 0)
                if time.time() > waited_from + limit:
                    break
                time.sleep(0.2)
        if service.poll() is not None:
            run.problems.append(f"the service exited with {service.returncode}")
        if run.records.ended:
            run.problems.append(run.records.ended)
        return run
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=5)
        if run.records:
            run.records.close()
        stop_all(children)
        run.seconds = time.time() - began
        print(f"{name}: done after {run.seconds:.0f} s", flush=True)
        if (folder / "sim.log").exists():
            run.calls = [(log_time(c["time"]), c) for c in simulator_calls(folder / "sim.log")
                         if BENCH_QUERY not in c.get("target", "")]
        shutil.rmtree(folder, ignore_errors=True)


# ---- figures ----

def spread(values, unit, interval):
    if not values:
        return "not measured"
    middle, worst = statistics.median(values), max(values)
    return (f"p50 {middle:.2f} {unit} ({middle / interval:.2f} iv), "
            f"max {worst:.2f} {unit} ({worst / interval:.2f} iv)")


def detection(run, interval, after_intervals, label):
    """Per record: the time from the scheduled fault to "unhealthy"; prints
    the detail lines. The delay depends on where the fault falls between two
    probes: the second failed probe comes 2 intervals after the last passing
    one, so a fault a fraction f of an interval after that probe shows
    (2 - f) intervals (plus the probe's own time) later, and one just after a
    probe 2 intervals later. The passing probe is read from the simulator's
    log; the delay moved to that worst moment is the measured one plus f.
    Returns the delays and those worst-moment delays (s), and the false
    verdicts before the fault."""
    delays, worst, false_verdicts = [], [], 0
    print(f"  {label} {after_intervals:g} intervals after each model became healthy:")
    for pod, times in run.pods.items():
        deployment = run.deployments.get(pod)
        if deployment is None or times.healthy is None:
            print(f"    {pod}: no healthy model seen")
            continue
        fault = times.healthy + after_intervals * interval
        false_verdicts += run.records.spells(deployment, "unhealthy", before=fault)
        shown = run.records.first(deployment, "unhealthy", fault)
        drift = "" if times.fault_seen is None else \
            f"; seen in the simulator {times.fault_seen - fault:+.3f} s off its schedule"
        if shown is None:
            print(f"    {pod}: never shown as unhealthy{drift}")
            continue
        delays.append(shown - fault)
        probes = [at for at, c in run.calls if c.get("endpoint") == "health"
                  and f"/devices/{pod}/" in c.get("target", "") and at <= fault]
        phase = ""
        if probes:
            since = fault - probes[-1]
            worst.append(shown - fault + since)
            phase = (f"; {since / interval:.2f} iv after the last passing probe, so "
                     f"{(shown - fault + since) / interval:.2f} iv for one just after a probe")
        print(f"    {pod}: unhealthy {shown - fault:.2f} s ({(shown - fault) / interval:.2f} iv) "
              f"after it{phase}{drift}")
    return delays, worst, false_verdicts


def recovery(run, interval):
    delays = []
    print("  the model answering again after the crash (the container's restart):")
    for pod, times in run.pods.items():
        deployment = run.deployments.get(pod)
        if deployment is None or times.back is None:
            print(f"    {pod}: the model's return was not seen")
            continue
        shown = run.records.first(deployment, "healthy", times.back)
        if shown is None:
            print(f"    {pod}: never shown as healthy again")
            continue
        delays.append(shown - times.back)
        print(f"    {pod}: healthy {shown - times.back:.2f} s "
              f"({(shown - times.back) / interval:.2f} iv) after the model answered")
    return delays


def calls_while_healthy(run, interval, after_intervals):
    """Calls per record per interval from the simulator's log, while every
    record had shown "healthy" and no fault had come yet. Each record's rate
    runs from its first probe in that window to its last, so the window's
    edges add no probe: its probes but the last, and every call naming its
    pod in between, over the intervals between the two. Calls that name no
    pod (the device list) are shared out over the records."""
    shown = [run.records.first(d, "healthy") for d in run.deployments.values()]
    healthy = [t.healthy for t in run.pods.values() if t.healthy is not None]
    if len(shown) != len(PODS) or None in shown or len(healthy) != len(PODS):
        return None
    start = max(shown) + CALLS_MARGIN_INTERVALS * interval
    end = min(healthy) + (after_intervals - CALLS_MARGIN_INTERVALS) * interval
    if end - start < 10 * interval:
        return None
    inside = [(at, c) for at, c in run.calls if start <= at < end]
    health_rates, all_rates = [], []
    for pod in PODS:
        mine = [(at, c) for at, c in inside if f"/devices/{pod}/" in c.get("target", "")]
        probes = [at for at, c in mine if c.get("endpoint") == "health"]
        if len(probes) < 2:
            return None
        spanned = (probes[-1] - probes[0]) / interval
        health_rates.append((len(probes) - 1) / spanned)
        all_rates.append(sum(1 for at, _ in mine if probes[0] <= at < probes[-1]) / spanned)
    podless = sum(1 for _, c in inside if not any(f"/devices/{pod}/" in c.get("target", "")
                                                  for pod in PODS))
    shared = podless / len(PODS) / ((end - start) / interval)
    return {"window": end - start, "intervals": (end - start) / interval,
            "health": sum(1 for _, c in inside if c.get("endpoint") == "health"),
            "all": len(inside), "health_per": statistics.mean(health_rates),
            "all_per": statistics.mean(all_rates) + shared,
            "endpoints": sorted({c.get("endpoint") for _, c in inside})}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--interval", type=float, default=1.0,
                        help="the service's -watch-interval in real seconds, standing for "
                             "30 s (default 1; the simulator runs at -speed 30/INTERVAL)")
    parser.add_argument("--minutes", type=float, default=30,
                        help="simulated minutes of the noise scenario (default 30)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the bridge-error dice")
    parser.add_argument("--service", default=str(ROOT / "build/tavu52-brisk-nbx"))
    parser.add_argument("--sim", default=str(ROOT / "build/tools/host-sim/tavu-host-sim"))
    args = parser.parse_args()
    for program in (args.service, args.sim):
        if not Path(program).is_file():
            print(f"watch bench: {program} is missing; build it first", file=sys.stderr)
            sys.exit(2)
    interval = args.interval
    speed = DEFAULT_INTERVAL_SECONDS / interval
    hold = args.minutes * 60 / speed
    print(f"scaling: -watch-interval {interval:g} s stands for {DEFAULT_INTERVAL_SECONDS} s; "
          f"simulator -speed {speed:g} (1 real s = {speed:g} simulated s, 1 interval = "
          f"{DEFAULT_INTERVAL_SECONDS} simulated s); 'iv' = watch intervals", flush=True)
    started = time.time()

    def fault(kind, intervals):  # AFTER in simulated seconds
        return ("-service-fault", f"{kind}:{intervals * DEFAULT_INTERVAL_SECONDS:g}")

    crash = scenario(args, "crash", fault("crash", CRASH_AFTER_INTERVALS), "crash",
                     CRASH_AFTER_INTERVALS)
    hang = scenario(args, "hang", fault("hang", HANG_AFTER_INTERVALS), "hang",
                    HANG_AFTER_INTERVALS)
    noise = scenario(args, "noise", ("-bridge-errors", "0.1", "-seed", str(args.seed)),
                     hold_seconds=hold)

    rows, missed = [], []

    def judge(figure, measured, goal, ok):
        rows.append((figure, measured, goal, "-" if ok is None else ("ok" if ok else "MISSED")))
        if ok is False:
            missed.append(figure)

    for run in (crash, hang, noise):
        print(f"\n{run.name}: {len(run.succeeded_at)}/{len(PODS)} records succeeded"
              + (f" ({run.retries} retries)" if run.retries else "") + f", {run.seconds:.0f} s")
        for problem in run.problems:
            print(f"  PROBLEM: {problem}")
        resolutions = [r for t in run.pods.values() for r in t.resolution]
        if resolutions and run.name != "noise":
            print(f"  simulator moments resolved to {max(resolutions) * 1000:.0f} ms at worst")

    goal_text = (f"<= {DETECT_GOAL_INTERVALS:.2f} iv "
                 f"({2 * DEFAULT_INTERVAL_SECONDS + PROBE_TIMEOUT_SECONDS} s at 30 s)")
    false_total = 0
    for run, after, label in ((crash, CRASH_AFTER_INTERVALS, "crash"),
                              (hang, HANG_AFTER_INTERVALS, "hang")):
        print(f"\n{run.name}:")
        delays, worst, false_before = detection(run, interval, after, label)
        false_total += false_before
        judge(f"{label} shown as unhealthy ({len(delays)}/{len(PODS)} records)",
              spread(delays, "s", interval), goal_text,
              len(delays) == len(PODS) and max(delays) / interval <= DETECT_GOAL_INTERVALS)
        judge(f"  the same, fault just after a probe ({len(worst)}/{len(PODS)})",
              spread(worst, "s", interval), goal_text,
              len(worst) == len(PODS) and max(worst) / interval <= DETECT_GOAL_INTERVALS)

    print()
    back = recovery(crash, interval)
    judge(f"crash over: model answers -> record healthy ({len(back)}/{len(PODS)})",
          spread(back, "s", interval), "(3 passing probes: 2-3 iv)",
          None if len(back) == len(PODS) else False)

    counted = calls_while_healthy(crash, interval, CRASH_AFTER_INTERVALS)
    if counted is None:
        judge("bridge calls per record per minute at 30 s", "not measured",
              f"<= {CALLS_GOAL_PER_MINUTE}", False)
    else:
        per_minute = 60 / DEFAULT_INTERVAL_SECONDS
        health_minute = counted["health_per"] * per_minute
        all_minute = counted["all_per"] * per_minute
        print(f"\ncalls while healthy: {counted['window']:.1f} s = {counted['intervals']:.1f} "
              f"intervals, {len(PODS)} records: {counted['health']} health probes, "
              f"{counted['all']} calls in all ({', '.join(counted['endpoints'])}); per record "
              f"per interval {counted['health_per']:.3f} health, {counted['all_per']:.3f} all")
        # Judged as printed: a probe schedule's own jitter moves the third decimal.
        judge("bridge calls per record per minute at 30 s: health route",
              f"{health_minute:.2f}", f"<= {CALLS_GOAL_PER_MINUTE}",
              round(health_minute, 2) <= CALLS_GOAL_PER_MINUTE)
        judge("bridge calls per record per minute at 30 s: all calls",
              f"{all_minute:.2f}", f"<= {CALLS_GOAL_PER_MINUTE}",
              round(all_minute, 2) <= CALLS_GOAL_PER_MINUTE)

    print(f"\nnoise: -bridge-errors 0.1 -seed {args.seed}, {args.minutes:g} simulated minutes "
          f"({hold:.0f} s) after all records succeeded")
    unhealthy = unreachable = 0
    for pod, deployment in noise.deployments.items():
        u = noise.records.spells(deployment, "unhealthy")
        r = noise.records.spells(deployment, "unreachable")
        unhealthy += u
        unreachable += r
        detail = [f"{c.at - noise.succeeded_at.get(pod, c.at):7.1f} s {c.health} {c.message}"
                  for c in noise.records.of(deployment)
                  if c.health in ("unhealthy", "unreachable")]
        print(f"  {pod}: unhealthy {u}, unreachable {r}" + "".join(f"\n    {d}" for d in detail))
    measured_noise = len(noise.succeeded_at) == len(PODS) and not noise.problems
    judge(f"false unhealthy: 10 % refused calls, {len(noise.succeeded_at)} records, "
          f"{args.minutes:g} min", str(unhealthy), "0", measured_noise and unhealthy == 0)
    judge("false unhealthy: crash and hang runs before the fault", str(false_total), "0",
          false_total == 0)
    judge("unreachable spells from refused calls (noise)", str(unreachable), "(allowed)", None)
    for run in (crash, hang):
        if run.problems or len(run.succeeded_at) != len(PODS):
            missed.append(f"{run.name}: {len(run.succeeded_at)}/{len(PODS)} records succeeded; "
                          + "; ".join(run.problems))

    width = [max(len(row[i]) for row in rows + [("figure", "measured", "goal", "")])
             for i in range(4)]
    print(f"\nsummary ({time.time() - started:.0f} s; -watch-interval {interval:g} s, "
          f"-speed {speed:g}; iv = watch intervals, x 30 s for the default)")
    for row in [("figure", "measured", "goal", "")] + rows:
        print("  " + "  ".join(cell.ljust(w) for cell, w in zip(row, width)).rstrip())
    if missed:
        print("GOALS MISSED: " + "; ".join(missed))
        sys.exit(1)
    print("ALL GOALS MET")


if __name__ == "__main__":
    main()
