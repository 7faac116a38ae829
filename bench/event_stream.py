#!/usr/bin/env python3
"""Watchers against pollers: what following deployments through the event
stream costs and gains next to polling the list once a second.

    bench/event_stream.py [--clients 100] [--quiet 30] [--speed 100]
                          [--service PATH] [--sim PATH]

Starts the simulated host bridge (with -log-requests) and the service on free
loopback ports with a throw-away folder, then, for each way of following:

  watchers   CLIENTS event streams of one user, opened before that user's
             deployment starts;
  pollers    CLIENTS loops that GET the list once a second, each from its own
             moment, on another user's deployment (the simulator keeps pods
             per user).

For each deployment it measures, at the clients, the time from a record
change to the client seeing it: a change that adds a log line carries its
wall time, and the client notes when the line reaches it (p50 and p99 over
every client and line). Once the deployment has succeeded, the clients go on
for QUIET seconds, and the bridge calls the service made meanwhile are
counted from the simulator's log (per minute). The service's resident memory
is read before the watchers connect and while they are connected.

It measures and reports; it never judges the figures.
"""
import argparse
import json
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from loopback_http import (EventStream, exchange, simulator_calls, start_pair,  # noqa: E402
                           stop_all)

POD = "R5K-0001"
FINAL = ("succeeded", "failed", "canceled", "stopped")
POLL_SECONDS = 1.0
# A bound that only turns a hang into a reported failure.
FOLLOW_LIMIT_SECONDS = 600


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def line_delay(line, now):
    """Seconds from a log line's own time stamp to `now` (wall time)."""
    stamp = datetime.fromisoformat(line["timestamp"].replace("Z", "+00:00"))
    return now - stamp.timestamp()


class Clients:
    """CLIENTS threads that follow one user's deployment, collecting the delays
    of the log lines they see, until stop() is called."""

    def __init__(self, count, target):
        self.delays = []
        self.final = threading.Event()
        self.streams = []  # the watchers' streams, ended by stop()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=target, args=(self,), daemon=True)
                         for _ in range(count)]

    def start(self):
        for thread in self._threads:
            thread.start()

    def saw(self, lines, record_status):
        now = time.time()
        with self._lock:
            self.delays += [line_delay(line, now) for line in lines]
        if record_status in FINAL:
            self.final.set()

    def add_stream(self, stream):
        with self._lock:
            self.streams.append(stream)

    @property
    def stopping(self):
        return self._stop.is_set()

    def stop(self):
        self._stop.set()
        with self._lock:
            for stream in self.streams:
                stream.abort()
        for thread in self._threads:
            thread.join(timeout=5)


def watchers(url, user, count):
    opened = threading.Barrier(count + 1)

    def watch(clients):
        with EventStream(f"{url}/api/v1/deployments/events", user) as stream:
            clients.add_stream(stream)
            stream.next()  # the snapshot
            opened.wait()
            while (event := stream.next()) is not None:
                kind, _, data = event
                if kind == "record":
                    record = json.loads(data)
                    clients.saw(record["newLogs"], record["status"])

    clients = Clients(count, watch)
    clients.start()
    opened.wait()
    return clients


def pollers(url, user, count):
    def poll(clients):
        seen = set()
        # Tabs open at any moment: the pollers' phases spread over the interval.
        time.sleep(random.uniform(0, POLL_SECONDS))
        while not clients.stopping:
            status, _, body = exchange("GET", f"{url}/api/v1/deployments", user)
            for record in json.loads(body) if status == 200 else []:
                lines = record.get("logs", [])
                new = [line for line in lines
                       if (line["timestamp"], line["message"]) not in seen]
                seen.update((line["timestamp"], line["message"]) for line in lines)
                clients.saw(new, record["status"])
            time.sleep(POLL_SECONDS)

    clients = Clients(count, poll)
    clients.start()
    return clients


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def follow(name, open_clients, args, url, sim_log, user, service_pid):
    memory_before = resident_mib(service_pid)
    clients = open_clients(url, user, args.clients)
    memory_with = resident_mib(service_pid)
    began = time.monotonic()
    status, record, _ = exchange("POST", f"{url}/api/v1/deployments", user,
                                 {"serialNumber": POD, "mode": "single-stream"})
    if status != 202:
        clients.stop()
        raise RuntimeError(f"{name}: create answered {status}: {record}")
    if not clients.final.wait(FOLLOW_LIMIT_SECONDS):
        clients.stop()
        raise RuntimeError(f"{name}: the deployment did not end in {FOLLOW_LIMIT_SECONDS} s")
    took = time.monotonic() - began
    delays = list(clients.delays)
    calls_before = len(simulator_calls(sim_log))
    time.sleep(args.quiet)
    calls = len(simulator_calls(sim_log)) - calls_before
    memory_quiet = resident_mib(service_pid)
    clients.stop()
    return {
        "name": name, "took": took, "lines": len(delays),
        "p50": percentile(delays, 0.5) * 1000, "p99": percentile(delays, 0.99) * 1000,
        "calls_per_minute": calls * 60 / args.quiet,
        "memory_before": memory_before, "memory_with": max(memory_with, memory_quiet),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--quiet", type=float, default=30,
                        help="seconds the clients go on after the deployment (default 30)")
    parser.add_argument("--speed", type=float, default=100,
                        help="the simulator's -speed (default 100)")
    parser.add_argument("--service", default=str(ROOT / "build/tavu52-brisk-nbx"))
    parser.add_argument("--sim", default=str(ROOT / "build/tools/host-sim/tavu-host-sim"))
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="event-stream."))
    children = []
    try:
        _, url, service = start_pair(folder, children, args.sim, args.service,
                                     ("-speed", f"{args.speed:g}", "-log-requests"))
        results = [follow("watchers", watchers, args, url, folder / "sim.log", "watch",
                          service.pid),
                   follow("pollers", pollers, args, url, folder / "sim.log", "poll",
                          service.pid)]
    finally:
        stop_all(children)
        shutil.rmtree(folder, ignore_errors=True)

    print(f"{args.clients} clients per way, simulator speed {args.speed:g}, "
          f"{args.quiet:g} s counted after each deployment")
    print(f"{'':10} {'lines':>6} {'p50 ms':>8} {'p99 ms':>8} {'bridge calls/min':>17} "
          f"{'memory MiB (before -> with clients)':>36}")
    for r in results:
        print(f"{r['name']:10} {r['lines']:6d} {r['p50']:8.0f} {r['p99']:8.0f} "
              f"{r['calls_per_minute']:17.0f} "
              f"{r['memory_before']:17.1f} -> {r['memory_with']:.1f}")
    print(f"median deployment: {statistics.median(r['took'] for r in results):.1f} s")


if __name__ == "__main__":
    main()
