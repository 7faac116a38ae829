#!/usr/bin/env python3
"""Health under held connections: how fast the service answers while idle
sockets and slow senders hold connections open, and whether the time-outs
close them.

    bench/held_connections.py [path-to-binary]

Starts the service (default build/tavu52-brisk-nbx) on a free loopback port
with a throw-away data folder, opens IDLE connections that never send a byte
and SLOW connections that send a request head one header line every
TRICKLE seconds, then times HEALTH health requests, each on a new
connection, while they are held. It prints the latency percentiles, the
service's threads and resident memory, and then waits for the time-outs
(WAIT seconds, 0 skips it) and counts how many held connections the service
closed. Everything listens on 127.0.0.1. It measures and reports; it never
judges timings.

Knobs (environment): IDLE (5000), SLOW (500), TRICKLE (5), HEALTH (2000),
WAIT (75).
"""
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

IDLE = int(os.environ.get("IDLE", 5000))
SLOW = int(os.environ.get("SLOW", 500))
TRICKLE = float(os.environ.get("TRICKLE", 5))
HEALTH = int(os.environ.get("HEALTH", 2000))
WAIT = float(os.environ.get("WAIT", 75))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_figures(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("Threads", "VmRSS", "VmHWM"):
                figures[name] = value.strip()
    return figures


def health_latency_ms(port):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    if not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"health answered {answer[:40]!r}")
    return (time.perf_counter() - start) * 1000


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * fraction))]


def closed_count(connections):
    closed = 0
    for c in connections:
        try:
            c.setblocking(False)
            if c.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "tavu52-brisk-nbx")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = IDLE + SLOW + 256
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(needed, soft)), hard))
    port = free_port()
    data = tempfile.mkdtemp(prefix="held_connections.")
    env = dict(os.environ, HALDOR_BACKEND_URL="http://127.0.0.1:1", NBR_AGENT_DATA_DIR=data)
    service = subprocess.Popen([binary, "-port", str(port)], env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/health", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(IDLE)]
        slow = []
        for _ in range(SLOW):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n")
            slow.append(s)
        print(f"held: {len(idle)} idle, {len(slow)} slow senders; service {process_figures(service.pid)}")

        latencies = []
        next_trickle = time.monotonic() + TRICKLE
        for i in range(HEALTH):
            latencies.append(health_latency_ms(port))
            if time.monotonic() >= next_trickle:
                for s in slow:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
                next_trickle += TRICKLE
        latencies.sort()
        print(f"health on a new connection, {HEALTH} requests: "
              f"p50 {percentile(latencies, 0.50):.2f} ms, p99 {percentile(latencies, 0.99):.2f} ms, "
              f"max {latencies[-1]:.2f} ms")
        print(f"service while held: {process_figures(service.pid)}")

        if WAIT > 0:
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                time.sleep(min(TRICKLE, max(0.0, deadline - time.monotonic())))
                for s in slow:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
            print(f"after {WAIT:.0f} s: closed by the service {closed_count(idle)} of {len(idle)} idle, "
                  f"{closed_count(slow)} of {len(slow)} slow senders; "
                  f"service {process_figures(service.pid)}")
        for s in idle + slow:
            s.close()
    finally:
        service.terminate()
        service.wait(timeout=10)
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
