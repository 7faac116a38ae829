#!/usr/bin/env python3
"""The record layer under load: how often the service rewrites its record
file, how fast it answers a record, and what it spends, while deployments
tick and event streams follow them.

    bench/record_layer.py [--deployments 8] [--streams 100] [--seconds 60]
                          [--rate 20] [--speed 5] [--json]
                          [--service PATH] [--sim PATH]

Starts the simulated host bridge (-config: DEPLOYMENTS online R5000 pods with
the runtime image already on them) and the service on free loopback ports
with a throw-away folder. One user opens STREAMS event streams
(GET /api/v1/deployments/events), each read continuously on a thread of its
own, then asks for one deployment per pod (a 409 that asks to confirm
stopping a running model service is sent again with stopExisting). The
images are on the pods because the service prepares one image at a time: a
download would keep one deployment moving and hold the others back, while
the model's start (790 simulated seconds, pulling to health check) runs on
every pod at once and moves each record's progress. Once every record is in
the start, the measured window of SECONDS begins:

  record file  every replacement of deployments.json in the data folder
               (a temporary file renamed over it: IN_MOVED_TO; a write in
               place, IN_CLOSE_WRITE, is counted apart), seen through
               inotify, per second of the window;
  GET          GET /api/v1/deployments/{id} RATE times a second, round robin
               over the deployments, one after another on a single
               keep-alive connection: p50, p99 and maximum latency, from
               sending the request to the end of the body;
  service      its CPU seconds over the window (utime + stime of
               /proc/PID/stat), its resident memory at either end and its
               peak, and its threads.

At the end of the window every record is read again: the deployments still in
progress and those whose progress rose show that the figures were taken while
the records ticked. At the default speed 5 the start lasts about 158 s, which
leaves room for the setup and a window of up to about two minutes.

It measures and reports; it never judges the figures.
"""
import argparse
import ctypes
import ctypes.util
import http.client
import json
import os
import select
import shutil
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from loopback_http import EventStream, exchange, start_pair, stop_all  # noqa: E402

USER = "records"
RECORD_FILE = "deployments.json"
IN_PROGRESS = ("queued", "deploying", "starting")
# The record's stages while the model starts on the pod, after preparation.
STARTUP_STAGES = ("pulling", "starting", "loading_weights", "initializing_kv",
                  "compiling_kernels", "health_check")
# Bounds that only turn a hang into a reported problem.
READY_LIMIT_SECONDS = 60
REQUEST_TIMEOUT_SECONDS = 60

# inotify(7)
IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_Q_OVERFLOW = 0x00004000
IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = os.O_CLOEXEC
EVENT_HEAD = struct.Struct("iIII")  # wd, mask, cookie, len; then the name


def call(method, url, body=None):
    status, _, raw = exchange(method, url, USER, body)
    text = raw.decode("utf-8", errors="replace")
    try:
        return status, json.loads(text) if text.strip() else None
    except ValueError:
        return status, text


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


# ---- the service process ----

def cpu_seconds(pid):
    """utime + stime of the process, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        # The command name may hold spaces; the fields after it start at "state".
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_fields(pid):
    """VmRSS and VmHWM in MiB and the thread count, from /proc/PID/status."""
    found = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                found[name] = int(value.split()[0]) / 1024
            elif name == "Threads":
                found[name] = int(value)
    return found


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---- what is measured ----

class RecordFileWrites:
    """Counts, on a thread of its own, the writes of the record file in
    `folder` through inotify, each with the moment it was read."""

    def __init__(self, folder):
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        self._fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self._fd, os.fsencode(folder),
                                  IN_MOVED_TO | IN_CLOSE_WRITE) < 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, f"inotify_add_watch {folder}")
        self.renamed = []   # moments of a rename over the file
        self.in_place = []  # moments of a write to the file itself
        self.overflowed = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        name = RECORD_FILE.encode()
        while not self._stop.is_set():
            if not select.select([self._fd], [], [], 0.2)[0]:
                continue
            try:
                chunk = os.read(self._fd, 64 * 1024)
            except BlockingIOError:
                continue
            at = time.monotonic()
            offset = 0
            while offset < len(chunk):
                _, mask, _, length = EVENT_HEAD.unpack_from(chunk, offset)
                offset += EVENT_HEAD.size
                event_name = chunk[offset:offset + length].rstrip(b"\0")
                offset += length
                if mask & IN_Q_OVERFLOW:
                    self.overflowed = True
                elif event_name == name and mask & IN_MOVED_TO:
                    self.renamed.append(at)
                elif event_name == name and mask & IN_CLOSE_WRITE:
                    self.in_place.append(at)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        os.close(self._fd)


class Streams:
    """STREAMS event streams of the user, each read to its end on a thread of
    its own; counts the events and bytes they received."""

    def __init__(self, url, count):
        self.events = 0
        self.bytes = 0
        self.ended = 0  # streams that ended before close()
        self.failed = []  # streams that did not open
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._streams = []
        for _ in range(count):
            try:
                stream = EventStream(f"{url}/api/v1/deployments/events", USER, timeout=None)
            except OSError as err:
                self.failed.append(str(err))
                continue
            if stream.status != 200:
                self.failed.append(f"answered {stream.status}")
                stream.close()
                continue
            self._streams.append(stream)
        self._threads = [threading.Thread(target=self._read, args=(s,), daemon=True)
                         for s in self._streams]
        for thread in self._threads:
            thread.start()

    @property
    def open(self):
        return len(self._streams)

    def _read(self, stream):
        try:
            while stream.next() is not None:
                with self._lock:
                    self.events += 1
                    self.bytes += len(stream.raw)
                stream.raw.clear()  # the bytes are counted, not kept
        except (OSError, ValueError):
            pass
        if not self._closing.is_set():
            with self._lock:
                self.ended += 1

    def counts(self):
        with self._lock:
            return self.events, self.bytes

    def close(self):
        self._closing.set()
        for stream in self._streams:
            stream.abort()
        for thread in self._threads:
            thread.join(timeout=5)
        for stream in self._streams:
            stream.close()


class RecordReads:
    """GET /api/v1/deployments/{id} `rate` times a second, round robin over
    `ids`, on one keep-alive connection, on a thread of its own; a request
    due while the one before is still open waits for it. Keeps each answer's
    latency."""

    def __init__(self, url, ids, rate):
        parts = urllib.parse.urlsplit(url)
        self._address = (parts.hostname, parts.port)
        self._paths = [f"/api/v1/deployments/{i}" for i in ids]
        self._gap = 1 / rate
        self.latencies = []
        self.errors = []  # non-200 answers and broken connections
        self.connections = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _connect(self):
        self.connections += 1
        return http.client.HTTPConnection(*self._address, timeout=REQUEST_TIMEOUT_SECONDS)

    def _run(self):
        connection = self._connect()
        due = time.monotonic()
        sent = 0
        while not self._stop.is_set():
            wait = due - time.monotonic()
            if wait > 0 and self._stop.wait(wait):
                break
            path = self._paths[sent % len(self._paths)]
            began = time.monotonic()
            try:
                connection.request("GET", path, headers={"X-NB-User-ID": USER})
                answer = connection.getresponse()
                answer.read()
                took = time.monotonic() - began
                if answer.status == 200:
                    self.latencies.append(took)
                else:
                    self.errors.append(f"{path}: {answer.status}")
            except (OSError, http.client.HTTPException) as err:
                self.errors.append(f"{path}: {err}")
                connection.close()
                connection = self._connect()
            sent += 1
            due += self._gap
        connection.close()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=REQUEST_TIMEOUT_SECONDS + 5)


# ---- the deployments ----

def create(url, pod):
    """One deployment on `pod`; its id, or None with the answer printed."""
    body = {"serialNumber": pod, "mode": "single-stream"}
    status, answer = call("POST", f"{url}/api/v1/deployments", body)
    if (status == 409 and isinstance(answer, dict) and answer.get("requiresConfirmation")
            and not answer.get("blocked")):
        body["stopExisting"] = True  # the user confirms, as the web interface asks
        status, answer = call("POST", f"{url}/api/v1/deployments", body)
    if status == 202:
        return answer["id"]
    print(f"PROBLEM: the create on {pod} answered {status}: {answer}", file=sys.stderr)
    return None


def records(url, ids):
    """Each id's record as read now (None when it could not be read)."""
    found = {}
    for deployment in ids:
        status, answer = call("GET", f"{url}/api/v1/deployments/{deployment}")
        found[deployment] = answer if status == 200 and isinstance(answer, dict) else None
    return found


def wait_starting(url, ids):
    """Waits until every record is in the model's start; the records then."""
    deadline = time.monotonic() + READY_LIMIT_SECONDS
    while True:
        now = records(url, ids)
        if all(r and r.get("status") in IN_PROGRESS and r.get("stage") in STARTUP_STAGES
               for r in now.values()) or time.monotonic() > deadline:
            return now
        time.sleep(0.2)


def ticking(before, after):
    """(in progress at the end, progress rose, progress before, after)."""
    still = rose = 0
    for deployment, first in before.items():
        last = after.get(deployment)
        if last is None:
            continue
        still += last.get("status") in IN_PROGRESS
        rose += bool(first) and last.get("progress", 0) > first.get("progress", 0)
    spread = [(r or {}).get("progress", 0) for r in before.values()]
    spread_after = [(r or {}).get("progress", 0) for r in after.values()]
    return still, rose, spread, spread_after


# ---- one run ----

def measure(args, folder):
    pods = [f"R5K-R{n:03d}" for n in range(1, args.deployments + 1)]
    config = folder / "pods.json"
    config.write_text(json.dumps({"pods": [
        {"serialNumber": pod, "name": f"bench {n}", "model": "R5000", "imagePreloaded": True}
        for n, pod in enumerate(pods, 1)]}))
    children = []
    writes = streams = reads = None
    try:
        _, url, service = start_pair(folder, children, args.sim, args.service,
                                     ("-speed", f"{args.speed:g}", "-config", str(config)))
        writes = RecordFileWrites(folder / "data")
        streams = Streams(url, args.streams)
        ids = [i for i in (create(url, pod) for pod in pods) if i is not None]
        if not ids:
            raise RuntimeError("no deployment was accepted")
        before = wait_starting(url, ids)
        not_starting = sum(1 for r in before.values()
                           if not r or r.get("stage") not in STARTUP_STAGES)

        load_start = load_average()
        began = time.monotonic()
        cpu_start = cpu_seconds(service.pid)
        memory_start = status_fields(service.pid)
        events_start, bytes_start = streams.counts()
        reads = RecordReads(url, ids, args.rate)
        time.sleep(args.seconds)
        cpu_end = cpu_seconds(service.pid)
        memory_end = status_fields(service.pid)
        events_end, bytes_end = streams.counts()
        ended = time.monotonic()
        reads.stop()
        load_end = load_average()

        after = records(url, ids)
        still, rose, progress_before, progress_after = ticking(before, after)
        window = ended - began
        renamed = sum(1 for at in writes.renamed if began <= at <= ended)
        in_place = sum(1 for at in writes.in_place if began <= at <= ended)
        file_bytes = (folder / "data" / RECORD_FILE).stat().st_size
        latencies = [s * 1000 for s in reads.latencies]
        return {
            "deployments": len(ids), "streams_open": streams.open,
            "streams_failed": len(streams.failed), "streams_ended": streams.ended,
            "seconds": window, "speed": args.speed, "rate": args.rate,
            "record_writes": renamed + in_place, "record_renames": renamed,
            "record_in_place_writes": in_place,
            "record_writes_per_second": (renamed + in_place) / window,
            "record_file_bytes": file_bytes, "inotify_overflow": writes.overflowed,
            "get_requests": len(latencies), "get_errors": len(reads.errors),
            "get_connections": reads.connections,
            "get_p50_ms": percentile(latencies, 0.5), "get_p99_ms": percentile(latencies, 0.99),
            "get_max_ms": max(latencies, default=float("nan")),
            "cpu_seconds": cpu_end - cpu_start,
            "cpu_share_of_one_core": (cpu_end - cpu_start) / window,
            "rss_mib_start": memory_start.get("VmRSS"), "rss_mib_end": memory_end.get("VmRSS"),
            "rss_mib_peak": memory_end.get("VmHWM"), "threads": memory_end.get("Threads"),
            "stream_events": events_end - events_start,
            "stream_bytes": bytes_end - bytes_start,
            "not_starting_at_window_start": not_starting,
            "in_progress_at_end": still, "ticked": rose,
            "progress_before": progress_before, "progress_after": progress_after,
            "load_average_start": load_start, "load_average_end": load_end,
            "service_exited": service.poll(),
            "get_error_samples": reads.errors[:5],
        }
    finally:
        if reads:
            reads.stop()
        if streams:
            streams.close()
        if writes:
            writes.close()
        stop_all(children)


def report(r):
    def span(values):
        return f"{min(values)}-{max(values)}" if values else "-"

    window = r["seconds"]
    print(f"{r['deployments']} deployments, {r['streams_open']} event streams, "
          f"{window:.1f} s window, simulator speed {r['speed']:g}; "
          f"load average {r['load_average_start']} at the start, {r['load_average_end']} at the end "
          f"({os.cpu_count()} CPUs)")
    print(f"record file   {r['record_writes']} writes = {r['record_writes_per_second']:.2f}/s "
          f"({r['record_renames']} renames over it, {r['record_in_place_writes']} in place); "
          f"{r['record_file_bytes'] / 1024:.1f} KiB at the end"
          + ("; INOTIFY QUEUE OVERFLOWED, writes missed" if r["inotify_overflow"] else ""))
    print(f"GET record    {r['get_requests']} answers at {r['rate']:g}/s on one keep-alive "
          f"connection: p50 {r['get_p50_ms']:.2f} ms, p99 {r['get_p99_ms']:.2f} ms, "
          f"max {r['get_max_ms']:.2f} ms; {r['get_errors']} errors, "
          f"{r['get_connections']} connection(s)")
    for sample in r["get_error_samples"]:
        print(f"  error: {sample}")
    print(f"service       {r['cpu_seconds']:.2f} CPU s over the window "
          f"({r['cpu_share_of_one_core'] * 100:.1f} % of one core); resident "
          f"{r['rss_mib_start']:.1f} MiB at the start, {r['rss_mib_end']:.1f} MiB at the end, "
          f"peak {r['rss_mib_peak']:.1f} MiB; {r['threads']} threads")
    print(f"event streams {r['stream_events']} events ({r['stream_events'] / window:.0f}/s), "
          f"{r['stream_bytes'] / 2**20:.1f} MiB read; {r['streams_failed']} did not open, "
          f"{r['streams_ended']} ended early")
    print(f"deployments   {r['in_progress_at_end']}/{r['deployments']} in progress at the end, "
          f"{r['ticked']}/{r['deployments']} with their progress risen "
          f"({span(r['progress_before'])} % -> {span(r['progress_after'])} %)"
          + (f"; {r['not_starting_at_window_start']} not yet starting when the window began"
             if r["not_starting_at_window_start"] else ""))
    if r["service_exited"] is not None:
        print(f"PROBLEM: the service exited with {r['service_exited']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--deployments", type=int, default=8)
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=60, help="the measured window")
    parser.add_argument("--rate", type=float, default=20,
                        help="record GETs per second (default 20)")
    parser.add_argument("--speed", type=float, default=5,
                        help="the simulator's -speed (default 5: the model's start lasts "
                             "about 158 s)")
    parser.add_argument("--json", action="store_true", help="also print the figures as JSON")
    parser.add_argument("--service", default=str(ROOT / "build/tavu52-brisk-nbx"))
    parser.add_argument("--sim", default=str(ROOT / "build/tools/host-sim/tavu-host-sim"))
    args = parser.parse_args()
    for program in (args.service, args.sim):
        if not Path(program).is_file():
            print(f"record layer bench: {program} is missing; build it first", file=sys.stderr)
            sys.exit(2)

    folder = Path(tempfile.mkdtemp(prefix="record-layer."))
    try:
        result = measure(args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(result)
    if args.json:
        print(json.dumps(result))


if __name__ == "__main__":
    main()
