"""The service end to end against the simulated host bridge, driven over HTTP
the way the host's web interface drives it: a deployment followed to a healthy
model, then stopped, started again and deleted; a deployment cancelled in the
middle of its download; a failed start retried; a deployment that survives
the service being killed during its download, its image load and its start,
with one job of each kind in all; a deployment followed through the event
stream across a reconnect and a restart of the service. Each test runs its own
simulator and service on free loopback ports with a fresh data folder, and
checks what reached the pod through the simulator as well as the records.

NBX_SERVICE_BINARY and NBX_SIM_BINARY name the two programs; every answer of
the service is checked against the API's description that NBX_OPENAPI names."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "openapi"), os.path.join(HERE, "..", "support")]
import openapi_check  # noqa: E402
from loopback_http import (EventStream, child_env, exchange, free_ports,  # noqa: E402
                           parse_logfmt, simulator_calls)

SERVICE_BINARY = os.environ["NBX_SERVICE_BINARY"]
SIM_BINARY = os.environ["NBX_SIM_BINARY"]

# Simulated seconds per real second. At 100 a whole deployment takes well
# under a minute, and the 137 GB download still runs for about 14 s, which
# leaves room to catch it in the middle.
SIM_SPEED = "100"
POLL_SECONDS = 0.2
# Bounds that only turn a hang into a failure; no outcome depends on them.
FOLLOW_LIMIT_SECONDS = 300
READY_LIMIT_SECONDS = 30

FINAL = ("succeeded", "failed", "canceled", "stopped")
# While a run goes on, a record's status moves only forward along this order.
STATUS_RANK = {"queued": 0, "deploying": 1, "starting": 2} | dict.fromkeys(FINAL, 3)
MODEL_SERVICE = "tavu52-brisk-origin"  # the model's service on the pod
SIM_PATH_PREFIX = "/model-host/"  # every path of the simulated bridge
NOT_FOUND = {"error": "deployment not found"}
# The keys every deployment event of the service's log carries.
EVENT_KEYS = ("time", "level", "msg", "event", "deployment", "user", "pod")


def assert_bytes_go_on(test, seen, stage):
    """The transfer figures of `stage` never go back across `seen`."""
    figures = [record.get("currentBytes", 0) for record in seen if record["stage"] == stage]
    test.assertEqual(figures, sorted(figures), f"{stage} bytes went back")


def request(method, url, user=None, body=None):
    """Returns (status, decoded JSON body or None). An answer of the service
    (not of the simulated bridge) that its API description does not describe
    fails the caller."""
    status, headers, text = exchange(method, url, user, body)
    path = urllib.parse.urlsplit(url).path
    if not path.startswith(SIM_PATH_PREFIX):
        openapi_check.check_answer(method, path, status, headers, text)
    return status, json.loads(text) if text.strip() else None


def summary(record):
    text = f"{record['status']}/{record['stage']} {record['progress']}% {record.get('message', '')}"
    return text + (f" error={record['error']}" if record.get("error") else "")


class ServicePair:
    """The simulated host bridge and the service in front of it. The test's
    clean-up stops both (the service first) and removes the folder."""

    def __init__(self, test, *sim_flags, service_flags=()):
        self.test = test
        self._service_flags = tuple(service_flags)
        self.folder = tempfile.mkdtemp(prefix="nbx-e2e-")
        test.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.data_dir = os.path.join(self.folder, "data")
        os.mkdir(self.data_dir)
        sim_port, self._service_port = free_ports(2)
        self.sim_url = f"http://127.0.0.1:{sim_port}"
        self.url = f"http://127.0.0.1:{self._service_port}"
        self._logs = []
        sim = self._spawn("sim", SIM_BINARY, "-host", "127.0.0.1", "-port", str(sim_port),
                          "-speed", SIM_SPEED, *sim_flags)
        self._wait_ready(sim, self.sim_url + "/model-host/v1/capabilities")
        self._start_service()

    def _start_service(self):
        self._service = self._spawn("service", SERVICE_BINARY, "-port", str(self._service_port),
                                    "-backend-url", self.sim_url, "-data-dir", self.data_dir,
                                    *self._service_flags)
        self._wait_ready(self._service, self.url + "/api/v1/health")

    def restart_service(self, signum):
        """Ends the service with `signum` and starts it again on the same port
        and data folder."""
        self._service.send_signal(signum)
        self._service.wait(timeout=10)
        self._start_service()

    def _spawn(self, name, *args):
        path = os.path.join(self.folder, f"{name}.log")
        with open(path, "ab") as log:
            child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, env=child_env())
        self._logs.append(path)
        self.test.addCleanup(self._stop, child)
        return child

    @staticmethod
    def _stop(child):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()

    def _wait_ready(self, child, url):
        deadline = time.monotonic() + READY_LIMIT_SECONDS
        while time.monotonic() < deadline:
            if child.poll() is not None:
                self.test.fail(f"{child.args[0]} exited with {child.returncode}\n{self.logs()}")
            try:
                if request("GET", url)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.test.fail(f"{url} did not answer within {READY_LIMIT_SECONDS} s\n{self.logs()}")

    def logs(self):
        """The tails of both programs' output, for failure messages."""
        parts = []
        for path in self._logs:
            with open(path, encoding="utf-8", errors="replace") as f:
                parts.append(f"--- {os.path.basename(path)}\n" + "".join(f.readlines()[-20:]))
        return "\n".join(parts)

    def _log_lines(self, name):
        with open(os.path.join(self.folder, f"{name}.log"), encoding="utf-8",
                  errors="replace") as f:
            return [parse_logfmt(line) for line in f if line.startswith("time=")]

    def sim_calls(self):
        """The bridge calls the simulator logged (it runs with -log-requests):
        method, path without the query, status and endpoint name."""
        return [{"method": call["method"], "path": call["target"].split("?")[0],
                 "status": int(call["status"]), "endpoint": call["endpoint"]}
                for call in simulator_calls(os.path.join(self.folder, "sim.log"))]

    def events(self, deployment_id):
        """The service's process log lines about one deployment, in order; each
        carries the keys of every deployment event, with this pair's pod."""
        found = [line for line in self._log_lines("service")
                 if line.get("deployment") == deployment_id]
        for line in found:
            self.test.assertTrue(all(line.get(key) for key in EVENT_KEYS), line)
        return found

    def service_log_lines(self):
        return self._log_lines("service")

    def call(self, method, path, user, body=None):
        return request(method, self.url + path, user, body)

    def online_pod(self, user):
        status, devices = self.call("GET", "/api/v1/devices", user)
        self.test.assertEqual(status, 200, devices)
        online = [device for device in devices if device["online"]]
        self.test.assertTrue(online, devices)
        return online[0]

    def create(self, user, serial):
        status, record = self.call("POST", "/api/v1/deployments", user,
                                   {"serialNumber": serial, "mode": "single-stream"})
        self.test.assertEqual(status, 202, record)
        return record

    def record(self, user, deployment_id):
        status, record = self.call("GET", f"/api/v1/deployments/{deployment_id}", user)
        self.test.assertEqual(status, 200, record)
        return record

    def follow(self, user, deployment_id, until=lambda record: False, after=None):
        """Polls the record until `until` holds or its status is final and
        returns every record seen. Between two polls (and from `after`, the
        last record seen before) the progress never falls and the status
        never moves back."""
        seen = [after] if after else []
        deadline = time.monotonic() + FOLLOW_LIMIT_SECONDS
        while True:
            record = self.record(user, deployment_id)
            self.test.assertIn(record["status"], STATUS_RANK, record)
            if seen:
                before = seen[-1]
                self.test.assertGreaterEqual(record["progress"], before["progress"],
                                             f"progress fell: {summary(before)} -> {summary(record)}")
                self.test.assertGreaterEqual(
                    STATUS_RANK[record["status"]], STATUS_RANK[before["status"]],
                    f"status went back: {summary(before)} -> {summary(record)}")
            seen.append(record)
            if until(record) or record["status"] in FINAL:
                return seen
            if time.monotonic() > deadline:
                self.test.fail(f"still {summary(record)} after {FOLLOW_LIMIT_SECONDS} s\n"
                               f"{self.logs()}")
            time.sleep(POLL_SECONDS)

    def follow_to(self, user, deployment_id, status, after=None):
        """follow() to the end; the record must end with `status`."""
        seen = self.follow(user, deployment_id, after=after)
        self.test.assertEqual(seen[-1]["status"], status, summary(seen[-1]))
        return seen

    def events_stream(self, user, last_event_id=None):
        return EventStream(self.url + "/api/v1/deployments/events", user, last_event_id)

    def pod_services(self, user, serial):
        """The model services that run on the pod, as the host reports them."""
        path = f"/model-host/v1/devices/{urllib.parse.quote(serial, safe='')}/process/status"
        status, answer = request("GET", self.sim_url + path, user)
        self.test.assertEqual(status, 200, answer)
        return set(answer.get("services") or {})


class DeploymentEndToEndTest(unittest.TestCase):
    def test_deploy_stop_start_delete(self):
        pair = ServicePair(self)
        user = "e2e"
        pod = pair.online_pod(user)
        serial = pod["serialNumber"]
        created = pair.create(user, serial)
        self.assertEqual((created["status"], created["serialNumber"]), ("queued", serial))
        item = f"/api/v1/deployments/{created['id']}"

        done = pair.follow_to(user, created["id"], "succeeded")[-1]
        api_url = f"http://{pod['ip']}:8005/v1"
        self.assertEqual((done["progress"], done["apiUrl"], done["accessible"]), (100, api_url, True))
        self.assertIn(MODEL_SERVICE, pair.pod_services(user, serial))

        # The Pi Agent file names the deployed API and is stored beside the records.
        status, answer = pair.call("GET", item + "/pi-agent-config", user)
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["generated"])
        self.assertEqual(answer["config"]["providers"]["tavu-5-2-brisk"]["baseUrl"], api_url)
        stored = os.path.join(pair.data_dir, "pi-agent", f"{created['id']}-models.json")
        with open(stored, encoding="utf-8") as f:
            self.assertEqual(json.load(f), answer["config"])

        # Stop takes the model service off the pod.
        status, stopped = pair.call("POST", item + "/stop", user)
        self.assertEqual(status, 200, stopped)
        self.assertEqual((stopped["status"], stopped["accessible"], stopped["memoryUsageBytes"]),
                         ("stopped", False, 0))
        self.assertNotIn(MODEL_SERVICE, pair.pod_services(user, serial))
        # The stop proves itself with one line on the record, written after the answer.
        deadline = time.monotonic() + 10
        while True:
            status, record = pair.call("GET", item, user)
            lines = [entry["message"] for entry in record.get("logs", [])]
            if any(line.startswith("显存已释放：算力舱可用显存 ") for line in lines):
                break
            self.assertLess(time.monotonic(), deadline, lines[-3:])
            time.sleep(POLL_SECONDS)

        # Start brings the same deployment up again.
        status, starting = pair.call("POST", item + "/start", user)
        self.assertEqual(status, 202, starting)
        self.assertEqual((starting["id"], starting["status"]), (created["id"], "starting"))
        restarted = pair.follow_to(user, created["id"], "succeeded")[-1]
        self.assertEqual((restarted["progress"], restarted["apiUrl"]), (100, api_url))
        self.assertIn(MODEL_SERVICE, pair.pod_services(user, serial))

        # Delete removes the record and the model service.
        status, body = pair.call("DELETE", item, user)
        self.assertEqual(status, 204, body)
        self.assertEqual(pair.call("GET", item, user), (404, NOT_FOUND))
        status, listed = pair.call("GET", "/api/v1/deployments", user)
        self.assertEqual((status, listed), (200, []))
        self.assertNotIn(MODEL_SERVICE, pair.pod_services(user, serial))

        # The process log tells the whole story, with the keys an operator greps for.
        events = pair.events(created["id"])
        kinds = [line["event"] for line in events]
        self.assertEqual([kind for kind in kinds if kind != "stage"],
                         ["created", "succeeded", "stopped", "started", "succeeded", "deleted"],
                         kinds)
        self.assertEqual((events[0]["mode"], events[0]["pod"], events[0]["user"]),
                         ("single-stream", serial, user))
        stages = [line["stage"] for line in events if line["event"] == "stage"]
        for stage in ("checking", "loading_weights", "health_check"):
            self.assertIn(stage, stages)
        self.assertTrue(all(line["progress"].isdigit() for line in events
                            if line["event"] == "stage"), events)
        self.assertRegex(next(line for line in events if line["event"] == "succeeded")["took"],
                         r"^\d+(h\d+m)?(\d+m)?\d+s$")
        start = [line for line in pair.service_log_lines() if line.get("event") == "start"]
        self.assertEqual(len(start), 1, start)
        for key in ("version", "revision", "port", "data", "bridge", "records", "resumed"):
            self.assertIn(key, start[0])

    def test_a_deployment_followed_through_its_event_stream(self):
        pair = ServicePair(self)
        user = "e2e-watch"
        serial = pair.online_pod(user)["serialNumber"]
        stranger = EventStream(pair.url + "/api/v1/deployments/events", "e2e-stranger",
                               timeout=2)
        self.assertEqual(stranger.next()[0], "snapshot")
        watcher = pair.events_stream(user)
        kind, first_id, data = watcher.next()
        self.assertEqual((kind, json.loads(data), watcher.retry), ("snapshot", [], 3000))
        startup = first_id.rsplit("-", 1)[0]
        created = pair.create(user, serial)

        # Changes come in order; a client that reconnects with the last id it
        # saw misses nothing.
        numbers, records, lines = [], [], []

        def read(stream, until):
            while True:
                event = stream.next()
                self.assertIsNotNone(event, "the stream ended early")
                kind, event_id, data = event
                self.assertEqual(kind, "record")
                self.assertEqual(event_id.rsplit("-", 1)[0], startup)
                numbers.append(int(event_id.rsplit("-", 1)[1]))
                record = json.loads(data)
                self.assertEqual(record["id"], created["id"])
                if records:
                    self.assertGreaterEqual(record["progress"], records[-1]["progress"])
                records.append(record)
                if record.get("logsReplaced"):
                    lines.clear()
                lines.extend(line["message"] for line in record["newLogs"])
                if until(record):
                    return event_id

        def checked(stream):
            stream.close()
            openapi_check.check_answer("GET", "/api/v1/deployments/events", stream.status,
                                       stream.headers, bytes(stream.raw))

        last = read(watcher, lambda record: record["stage"] == "downloading")
        checked(watcher)
        resumed = pair.events_stream(user, last)
        read(resumed, lambda record: record["status"] in FINAL)
        self.assertEqual(records[-1]["status"], "succeeded", summary(records[-1]))
        self.assertEqual(numbers, sorted(set(numbers)))
        stored = [line["message"] for line in pair.record(user, created["id"])["logs"]]
        self.assertEqual(lines, stored)

        # Another user's stream saw nothing of it.
        with self.assertRaises(TimeoutError):
            stranger.next()
        stranger.close()

        # The service's stop ends the stream; after the restart the old id
        # opens with a snapshot of the new start.
        pair.restart_service(signal.SIGTERM)
        self.assertIsNone(resumed.next())
        checked(resumed)
        with pair.events_stream(user, f"{startup}-{numbers[-1]}") as again:
            kind, event_id, data = again.next()
            self.assertEqual(kind, "snapshot")
            self.assertNotEqual(event_id.rsplit("-", 1)[0], startup)
            self.assertEqual([record["status"] for record in json.loads(data)], ["succeeded"])

    def test_a_model_that_hangs_is_restarted_and_comes_back(self):
        # The model stops answering 6 s (600 simulated seconds) after it
        # answered; the watch probes every second and restarts after 3 s.
        pair = ServicePair(self, "-service-fault", "hang:600",
                           service_flags=("-watch-interval", "1s", "-heal-after", "3s"))
        user = "e2e-heal"
        serial = pair.online_pod(user)["serialNumber"]
        watcher = pair.events_stream(user)
        self.assertEqual(watcher.next()[0], "snapshot")
        created = pair.create(user, serial)

        # The stream carries each verdict, the restart and the way back.
        wanted = [("succeeded", "unknown"), ("succeeded", "healthy"), ("succeeded", "unhealthy"),
                  ("starting", None), ("succeeded", "unknown"), ("succeeded", "healthy")]
        seen = []
        deadline = time.monotonic() + FOLLOW_LIMIT_SECONDS
        while seen != wanted:
            self.assertLess(time.monotonic(), deadline, f"saw {seen}\n{pair.logs()}")
            event = watcher.next()
            self.assertIsNotNone(event, "the stream ended early")
            kind, _, data = event
            if kind != "record":
                continue
            record = json.loads(data)
            self.assertEqual(record["id"], created["id"])
            state = (record["status"], record.get("serviceHealth"))
            if state != (seen[-1] if seen else None) and state in wanted[len(seen):]:
                self.assertEqual(state, wanted[len(seen)], f"saw {seen}")
                seen.append(state)
                if state == ("succeeded", "unhealthy"):
                    self.assertTrue(record["message"].startswith("AI 模型服务无响应："), record)
                    self.assertIn("serviceUnhealthySince", record)
        watcher.close()
        openapi_check.check_answer("GET", "/api/v1/deployments/events", watcher.status,
                                   watcher.headers, bytes(watcher.raw))
        logs = [line["message"] for line in pair.record(user, created["id"])["logs"]]
        self.assertTrue(any(line.startswith("模型服务无响应：") for line in logs), logs)
        self.assertIn("正在自动重启 AI 模型（第 1 次）", logs)
        events = [line["event"] for line in pair.events(created["id"])]
        for event in ("unhealthy", "healing", "succeeded"):
            self.assertIn(event, events)

    def test_cancel_in_the_middle_of_the_download(self):
        # The simulator keeps a drive and pods per identity: this user's pod
        # has no image yet, so the deployment must download it.
        pair = ServicePair(self)
        user = "e2e-2"
        serial = pair.online_pod(user)["serialNumber"]
        first = pair.create(user, serial)
        item = f"/api/v1/deployments/{first['id']}"
        moving = pair.follow(user, first["id"], lambda record: record["stage"] == "downloading"
                             and record.get("currentBytes", 0) > 0)[-1]
        self.assertEqual(moving["status"], "deploying", summary(moving))

        # The pod takes one deployment at a time.
        status, busy = pair.call("POST", "/api/v1/deployments", user,
                                 {"serialNumber": serial, "mode": "single-stream"})
        self.assertEqual((status, (busy or {}).get("deploymentId")), (409, first["id"]), busy)

        status, canceled = pair.call("POST", item + "/cancel", user)
        self.assertEqual(status, 200, canceled)
        self.assertEqual((canceled["status"], canceled["stage"]), ("canceled", "canceled"))
        self.assertEqual(pair.call("GET", item, "e2e"), (404, NOT_FOUND))

        # The pod is free again: a new deployment gets a record of its own and
        # completes, while the cancelled one stays as the cancel left it.
        second = pair.create(user, serial)
        self.assertNotEqual(second["id"], first["id"])
        pair.follow_to(user, second["id"], "succeeded")
        after = pair.record(user, first["id"])
        for key in ("status", "stage", "message", "progress", "finishedAt", "error"):
            self.assertEqual(after.get(key), canceled.get(key), key)

    def test_a_deployment_survives_restarts_of_the_service(self):
        # This user's pod has no image yet: the deployment downloads it. The
        # simulator logs every call, to count the work the service asked for.
        pair = ServicePair(self, "-log-requests")
        user = "e2e-3"
        serial = pair.online_pod(user)["serialNumber"]
        created = pair.create(user, serial)
        downloading = pair.follow(user, created["id"], lambda record: record["stage"] == "downloading"
                                  and record.get("currentBytes", 0) > 0)[-1]
        self.assertEqual(downloading["status"], "deploying", summary(downloading))

        # Killed during the download, the image load and the start: each next
        # start follows the work the host still runs, from where it is.
        pair.restart_service(signal.SIGKILL)
        seen = pair.follow(user, created["id"], after=downloading,
                           until=lambda record: record["stage"] == "transferring"
                           and record.get("currentBytes", 0) > 0)
        assert_bytes_go_on(self, [downloading] + seen, "downloading")
        transferring = seen[-1]
        self.assertEqual(transferring["status"], "deploying", summary(transferring))

        pair.restart_service(signal.SIGKILL)
        seen = pair.follow(
            user, created["id"], after=transferring,
            until=lambda record: record["stage"] in ("loading_weights", "initializing_kv",
                                                     "compiling_kernels"))
        assert_bytes_go_on(self, [transferring] + seen, "transferring")
        starting = seen[-1]
        self.assertEqual(starting["status"], "deploying", summary(starting))

        pair.restart_service(signal.SIGKILL)
        done = pair.follow_to(user, created["id"], "succeeded", after=starting)[-1]
        self.assertEqual(done["progress"], 100)
        resumed = [line for line in done["logs"] if line["message"] == "服务重启后继续部署"]
        self.assertEqual(len(resumed), 3, done["logs"])
        self.assertIn(MODEL_SERVICE, pair.pod_services(user, serial))
        # Each start says how many records it resumed, and the log follows the
        # deployment through every restart to its end.
        starts = [line for line in pair.service_log_lines() if line.get("event") == "start"]
        self.assertEqual([line["resumed"] for line in starts], ["0", "1", "1", "1"], starts)
        kinds = [line["event"] for line in pair.events(created["id"])]
        self.assertEqual(kinds.count("resumed"), 3, kinds)
        self.assertEqual(kinds[-1], "succeeded", kinds)

        # One download, one image load and one deploy in all, and every job ended.
        calls = pair.sim_calls()
        for endpoint in ("artifact-prepare", "image-load", "deploy"):
            made = [c for c in calls if c["endpoint"] == endpoint and c["method"] == "POST"]
            self.assertEqual(len(made), 1, f"{endpoint}: {made}")
        jobs = {path.rsplit("/", 1)[-1]: path for c in calls
                if c["endpoint"] in ("artifact-status", "image-load-status")
                for path in [c["path"]]}
        self.assertEqual(len(jobs), 2, jobs)
        for path in jobs.values():
            status, job = request("GET", pair.sim_url + path, user)
            self.assertEqual((status, job.get("status")), (200, "succeeded"), job)

    def test_retry_after_a_failed_start(self):
        # The first start of the model on each pod runs out of memory.
        pair = ServicePair(self, "-fail-start=1")
        user = "e2e"
        serial = pair.online_pod(user)["serialNumber"]
        created = pair.create(user, serial)
        item = f"/api/v1/deployments/{created['id']}"
        failed = pair.follow_to(user, created["id"], "failed")[-1]
        self.assertTrue(failed.get("error"), summary(failed))
        events = pair.events(created["id"])
        failures = [line for line in events if line["event"] == "failed"]
        self.assertEqual(len(failures), 1, events)
        self.assertIn("模型服务启动失败", failures[0]["error"])
        self.assertEqual(failures[0]["level"], "warn")
        self.assertIn("stopping", [line.get("stage") for line in events])

        # The failed run may still be winding down for a moment; until it has
        # ended, retry asks to try again later.
        deadline = time.monotonic() + READY_LIMIT_SECONDS
        while True:
            status, retried = pair.call("POST", item + "/retry", user)
            if status != 409 or time.monotonic() > deadline:
                break
            self.assertEqual(retried["error"], "上一次部署仍在收尾，请稍后重试")
            time.sleep(POLL_SECONDS)
        self.assertEqual(status, 202, retried)
        self.assertEqual((retried["id"], retried["status"], retried["progress"]),
                         (created["id"], "queued", 0))
        self.assertNotIn("error", retried)

        seen = pair.follow_to(user, created["id"], "succeeded")
        self.assertNotIn("error", seen[-1])
        # The image that the failed run left on the pod is used again.
        moved = [summary(record) for record in seen if record.get("currentBytes", 0) > 0
                 and record["stage"] in ("downloading", "verifying", "transferring", "loading")]
        self.assertEqual(moved, [], "the retry fetched the image again")
        self.assertIn(MODEL_SERVICE, pair.pod_services(user, serial))


if __name__ == "__main__":
    unittest.main()
