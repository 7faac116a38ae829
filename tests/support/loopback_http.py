"""What the Python tests and benches share to drive the service and the
simulated host bridge on the loopback address: free ports, an environment
that steers neither program elsewhere, and one request straight to the
address whatever proxy the caller set."""

import http.client
import json
import os
import re
import socket
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

# Bounds only a hang; no outcome depends on it.
REQUEST_TIMEOUT_SECONDS = 60

_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def exchange(method, url, user=None, body=None, origin=None):
    """One request; (status, headers, body bytes). `body` is bytes or a JSON value."""
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
    req = urllib.request.Request(url, data=body, method=method)
    if user is not None:
        req.add_header("X-NB-User-ID", user)
    if origin is not None:
        req.add_header("Origin", origin)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with _OPENER.open(req, timeout=REQUEST_TIMEOUT_SECONDS) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as err:
        with err:
            return err.code, err.headers, err.read()


class EventStream:
    """An open GET of a server-sent event stream, read one event at a time.
    status and headers are the answer's; a non-200 answer's body is in body."""

    def __init__(self, url, user=None, last_event_id=None, origin=None,
                 timeout=REQUEST_TIMEOUT_SECONDS):
        parts = urllib.parse.urlsplit(url)
        self._connection = http.client.HTTPConnection(parts.hostname, parts.port,
                                                      timeout=timeout)
        headers = {"Accept": "text/event-stream"}
        if user is not None:
            headers["X-NB-User-ID"] = user
        if last_event_id is not None:
            headers["Last-Event-ID"] = last_event_id
        if origin is not None:
            headers["Origin"] = origin
        self._connection.connect()
        # The answer has no length: the connection lets go of its socket, and
        # abort() needs it.
        self._socket = self._connection.sock
        self._connection.request("GET", parts.path + (f"?{parts.query}" if parts.query else ""),
                                 headers=headers)
        self._answer = self._connection.getresponse()
        self.status, self.headers = self._answer.status, self._answer.headers
        self.body = self._answer.read() if self.status != 200 else b""
        self.raw = bytearray()  # every byte read so far
        self.retry = None

    def next(self):
        """The next event as (kind, id, data text), or None once the stream ends.
        Comment lines and the retry hint are read past."""
        fields = {}
        while True:
            line = self._answer.readline()
            if not line:
                return None
            self.raw += line
            line = line.decode("utf-8").rstrip("\n")
            if not line:
                if "data" in fields:
                    return fields.get("event", "message"), fields.get("id"), fields["data"]
                continue
            if line.startswith(":"):
                continue
            name, _, value = line.partition(": ")
            if name == "retry":
                self.retry = int(value)
            else:
                fields[name] = value

    def abort(self):
        """Ends the stream from another thread: a next() waiting there returns None."""
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        self._connection.close()
        self._answer.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def spawn(folder, name, *args):
    """Starts a program with child_env(), its output in folder/<name>.log."""
    with open(os.path.join(folder, f"{name}.log"), "wb") as out:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=child_env())


def wait_ready(url, limit_seconds=30):
    """Waits until GET `url` answers 200; RuntimeError after `limit_seconds`."""
    deadline = time.monotonic() + limit_seconds
    while time.monotonic() < deadline:
        try:
            if exchange("GET", url)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"{url} did not answer within {limit_seconds} s")


def start_pair(folder, children, sim, service, sim_flags=(), service_flags=()):
    """Starts the simulated host bridge `sim` and the service `service` in front
    of it on free loopback ports, the service's data in folder/data, and waits
    until both answer. Each child goes into `children` as it starts, for
    stop_all(); (simulator URL, service URL, the service's child)."""
    sim_port, service_port = free_ports(2)
    sim_url = f"http://127.0.0.1:{sim_port}"
    url = f"http://127.0.0.1:{service_port}"
    children.append(spawn(folder, "sim", sim, "-host", "127.0.0.1", "-port", str(sim_port),
                          *sim_flags))
    wait_ready(f"{sim_url}/model-host/v1/capabilities")
    data = os.path.join(folder, "data")
    os.mkdir(data)
    child = spawn(folder, "service", service, "-port", str(service_port), "-backend-url",
                  sim_url, "-data-dir", data, *service_flags)
    children.append(child)
    wait_ready(f"{url}/api/v1/health")
    return sim_url, url, child


def stop_all(children):
    """Ends the children, the last started first."""
    for child in reversed(children):
        child.terminate()
        child.wait(timeout=10)


def free_ports(count):
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def child_env():
    """The caller's environment without the settings that would steer the
    service away from the simulator or answer for a missing identity."""
    return {name: value for name, value in os.environ.items()
            if not name.startswith(("TAVU_", "HALDOR_", "NBR_", "NIMBREL_"))}


# One key of a logfmt line: key=value, or key="value with JSON escapes".
_LOGFMT_PAIR = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def parse_logfmt(line):
    """The keys of one logfmt line of the service or the simulator, unquoted."""
    return {key: json.loads(value) if value.startswith('"') else value
            for key, value in _LOGFMT_PAIR.findall(line)}


def simulator_calls(path):
    """The bridge calls a simulator run with -log-requests wrote to `path`:
    each line's keys (method, target, user, status, endpoint)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return [call for call in map(parse_logfmt, f) if call.get("msg") == "request"]
