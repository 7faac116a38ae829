"""The API's OpenAPI description (api/openapi.json): a valid OpenAPI 3.1
document, route for route the front's route table, and true for every answer
the real service gives. The sweep starts the service against the simulated
host bridge (and once more against no bridge at all, with records put in its
data folder), calls every route with every method, with and without identity,
walks each route through its successes and its errors, checks every answer
against the description and finally lists the described answers that no call
reached; that list must be empty. The routes are checked both ways: the
described paths against the front's route table in the source, and every
described path against the answers of the real binary.

NBX_OPENAPI names the description with the build settings filled in;
NBX_SERVICE_BINARY and NBX_SIM_BINARY name the two programs (the sweep only)."""

import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "support")]

import openapi_check  # noqa: E402
from loopback_http import child_env, exchange, free_ports  # noqa: E402

FRONT_SOURCE = os.path.join(ROOT, "src", "nbx", "http", "front.cc")
METHODS = ("GET", "PUT", "POST", "PATCH", "DELETE")

# Simulated seconds per real second: the 137 GB download fails for a full disk
# after about 1.5 s, a deployment of a preloaded image takes about 13 s.
SIM_SPEED = "400"
POLL_SECONDS = 0.2
# Bounds that only turn a hang into a failure; no outcome depends on them.
FOLLOW_LIMIT_SECONDS = 180
READY_LIMIT_SECONDS = 30

UNKNOWN_ID = "0" * 24
# One of the build's default allowed web origins: answers to it carry the
# credential headers as well.
ALLOWED_ORIGIN = "http://127.0.0.1:40794"

# The simulated pods of every user: OK-1 has the runtime image already, DL-2
# must download it (onto a full network drive), OFF-3 is offline,
# PROT-4 runs protected model services, REPL-5 the old debug service of the
# model, XM-7 is not a supported pod.
SIM_PODS = {"pods": [
    {"serialNumber": "OK-1", "name": "客厅算力舱", "model": "R5000", "imagePreloaded": True},
    {"serialNumber": "DL-2", "name": "书房算力舱", "model": "R5000"},
    {"serialNumber": "OFF-3", "model": "Dora", "online": False, "lastError": "算力舱代理心跳超时"},
    {"serialNumber": "PROT-4", "model": "R5000", "imagePreloaded": True,
     "ollamaPs": [{"pkgId": "app.ollama-runner", "name": "ollama", "model": "demo-chat:32b",
                   "memoryUsage": 22548578304}],
     "services": {"image-studio": {"memoryUsage": 19327352832}}},
    {"serialNumber": "REPL-5", "model": "R5000", "imagePreloaded": True,
     "services": {"tavu52-brisk-origin-debug-v3": {"memoryUsage": 32212254720}}},
    {"serialNumber": "XM-7", "model": "X1 Mini"},
]}


def e2e_helpers():
    """The end-to-end tests' helpers; importing them needs the binaries' names."""
    import deployment_e2e_test
    return deployment_e2e_test


def front_templates():
    """The path templates the front's route table in front.cc makes: its exact
    routes, the deployment prefixes with the item router's actions, and the
    landing page's "/" with every other path."""
    with open(FRONT_SOURCE, encoding="utf-8") as f:
        source = f.read()
    prefixes = re.findall(r'"([^"]+)"', re.search(
        r"kDeploymentPrefixes\[\]\s*=\s*\{([^}]*)\}", source).group(1))
    table = re.search(r"kRoutes\[\]\s*=\s*\{(.*?)\n\s*\};", source, re.S).group(1)
    actions = re.findall(r'\{\s*"([a-z-]+)",\s*"([A-Z]+)"', re.search(
        r"kActions\[\]\s*=\s*\{(.*?)\n\s*\};", source, re.S).group(1))
    templates = set()
    for path, index, handler in re.findall(
            r'\{\s*(?:"([^"]*)"|kDeploymentPrefixes\[(\d)\])\s*,\s*&Front::(\w+)\s*\}', table):
        path = path or prefixes[int(index)]
        if path == "/":
            templates |= {"/", "/{path}"}
        elif path.endswith("/"):
            templates |= {path, path + "{id}", path + "{id}/{action}"}
            templates |= {f"{path}{{id}}/{word}" for word, _ in actions}
        else:
            templates.add(path)
    return templates, dict(actions), prefixes


class DescriptionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.description = openapi_check.description()

    def test_the_description_is_valid_openapi(self):
        self.description.validate()

    def test_its_routes_are_the_fronts(self):
        templates, actions, prefixes = front_templates()
        described = set(self.description.document["paths"])
        self.assertEqual(sorted(templates - described), [], "routes of the front not described")
        self.assertEqual(sorted(described - templates), [], "described routes the front lacks")
        # An action takes its one method; every other method is refused (401
        # without identity, else 405).
        for prefix in prefixes:
            for word, method in actions.items():
                template = f"{prefix}{{id}}/{word}"
                item, _ = self.description.resolve(self.description.document["paths"][template], "")
                for other in METHODS:
                    statuses = set(item[other.lower()]["responses"])
                    if other == method:
                        self.assertNotIn("405", statuses, f"{other} {template}")
                    else:
                        self.assertEqual(statuses, {"401", "405"}, f"{other} {template}")

    def test_a_path_reaches_the_route_the_front_gives_it(self):
        for path, template in [
            ("/api/v1/deployments/requirements?serialNumber=R5K",
             "/api/v1/deployments/requirements"),
            ("/api/v1/deployments/", "/api/v1/deployments/"),
            ("/api/deployments/abc", "/api/deployments/{id}"),
            ("/api/v1/deployments/abc/cancel", "/api/v1/deployments/{id}/cancel"),
            ("/api/v1/deployments/abc/pi-agent-config", "/api/v1/deployments/{id}/pi-agent-config"),
            ("/api/v1/deployments/abc/restart", "/api/v1/deployments/{id}/{action}"),
            ("/api/catalog", "/api/catalog"),
            ("/", "/"),
            ("/favicon.ico", "/{path}"),
        ]:
            self.assertEqual(self.description.route(path), template, path)

    def test_an_answer_that_differs_from_the_description_fails(self):
        # A description of its own, so these answers count for no sweep.
        description = openapi_check.Description(openapi_check.description().path)
        health = {"ok": True, "protocolVersion": "1.0",
                  "package": description.document["components"]["schemas"]["Health"]
                  ["properties"]["package"]["const"]}
        front = {"Cache-Control": "no-store", "Access-Control-Allow-Origin": "*",
                 "Access-Control-Allow-Headers": "Content-Type, X-NB-User-ID",
                 "Access-Control-Allow-Methods": "GET, POST, PATCH, DELETE, OPTIONS"}
        json_headers = front | {"Content-Type": "application/json; charset=utf-8"}

        def encoded(value):
            return (json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n").encode()

        description.check_answer("GET", "/api/health", 200, json_headers, encoded(health))
        description.check_answer("PUT", "/api/v1/deployments", 405, front, b"")
        missing = {"error": "deployment not found"}
        description.check_answer("GET", "/api/v1/deployments/abc", 404, json_headers,
                                 encoded(missing))
        without_cache = dict(json_headers)
        del without_cache["Cache-Control"]
        for case, (method, path, status, headers, body, named) in {
            "a value": ("GET", "/api/health", 200, json_headers, encoded(health | {"ok": False}),
                        "$.ok"),
            "an extra member": ("GET", "/api/health", 200, json_headers,
                                encoded(health | {"uptime": 3}), "'uptime' was unexpected"),
            "a missing member": ("GET", "/api/health", 200, json_headers,
                                 encoded({"ok": True, "package": health["package"]}),
                                 "'protocolVersion' is a required property"),
            "an error text": ("GET", "/api/deployments/abc", 404, json_headers,
                              encoded({"error": "record not found"}), "$.error"),
            "a header": ("GET", "/api/health", 200, without_cache, encoded(health),
                         "header Cache-Control is missing"),
            "a header value": ("GET", "/api/health", 200, json_headers | {"Vary": "Accept"},
                               encoded(health), "header Vary"),
            "the content type": ("GET", "/api/health", 200,
                                 front | {"Content-Type": "text/plain"}, encoded(health),
                                 "Content-Type text/plain"),
            "a status": ("GET", "/api/v1/health", 418, json_headers, encoded(health),
                         "status 418 is not described"),
            "a body where none is": ("PUT", "/api/v1/deployments", 405,
                                     front | {"Content-Type": "text/plain"}, b"no",
                                     "has no body"),
            "a path": ("GET", "/api/v2/health", 404, front, b"", "no route"),
        }.items():
            with self.subTest(case), self.assertRaises(AssertionError) as raised:
                description.check_answer(method, path, status, headers, body)
            self.assertIn(named, str(raised.exception), case)
            self.assertIn(f"{method} {description.route(path) or path}", str(raised.exception))


def record_template(user, record_id, serial, status, stage, **members):
    record = {
        "id": record_id, "modelName": "Tavu 5.2 Brisk", "modelVersion": "0.1.41",
        "modelId": "tavu-5.2-brisk", "apiKey": "vexkin", "serialNumber": serial,
        "deviceName": serial, "deviceModel": "R5000", "mode": "multi-concurrency",
        "maxNumSeqs": 8, "concurrency": 0, "contextLength": 0,
        "estimatedMemoryBytes": 120259084288, "memoryUsageBytes": 0,
        "diskUsageBytes": 136913408000, "reclaimableBytes": 136913408000,
        "maxConcurrency": 8,
        "image": "registry.tavu.example/tavu/tavu52-brisk-origin:runtime-134-0.1.7",
        "status": status, "stage": stage, "message": stage,
        "startedAt": "2026-01-05T08:00:00Z", "finishedAt": "0001-01-01T00:00:00Z",
        "elapsedSeconds": 0, "progress": 0, "phaseProgress": 0, "accessible": False,
        "logs": [{"timestamp": "2026-01-05T08:00:00Z", "message": "等待部署"}],
        "userId": user,
    }
    record.update(members)
    return record


class SweepTest(unittest.TestCase):
    """Every route of the real service, each answer checked against the description."""

    def setUp(self):
        self.e2e = e2e_helpers()
        self.description = openapi_check.description()
        self.folder = tempfile.mkdtemp(prefix="nbx-openapi-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    # ---- calls

    def call(self, base, method, path, user=None, body=None, origin=None):
        """Calls the service and checks the answer (a mismatch fails a subtest
        and the sweep goes on); (status, JSON value or text or None)."""
        status, headers, raw = exchange(method, base + path, user, body, origin)
        with self.subTest(f"{method} {path} -> {status}"):
            self.description.check_answer(method, path, status, headers, raw)
        text = raw.decode("utf-8")
        if "json" in (headers.get("Content-Type") or ""):
            return status, json.loads(text)
        return status, text or None

    def expect(self, want, base, method, path, user=None, body=None, origin=None):
        status, value = self.call(base, method, path, user, body, origin)
        self.assertEqual(status, want, f"{method} {path}: {value}")
        return value

    def once_wound_down(self, base, method, path, user, origin=None):
        """Calls a retry or clean-up until the failed run has wound down."""
        deadline = time.monotonic() + READY_LIMIT_SECONDS
        while True:
            status, value = self.call(base, method, path, user, origin=origin)
            if (status != 409 or value != {"error": "上一次部署仍在收尾，请稍后重试"}
                    or time.monotonic() > deadline):
                return status, value
            time.sleep(POLL_SECONDS)

    def every_route_and_method(self, base, prefix, user, origin=None):
        """Each described path under `prefix` (unknown ids) with each method, with and
        without identity, and the preflight."""
        samples = {"{id}": UNKNOWN_ID, "{action}": "restart", "{path}": "favicon.ico"}
        for template in self.description.document["paths"]:
            alias = template.startswith("/api/") and not template.startswith("/api/v1/")
            # The routes outside /api (the landing page) go with the /api/v1 walk.
            if alias != (prefix == "/api"):
                continue
            path = template
            for name, value in samples.items():
                path = path.replace(name, value)
            self.call(base, "OPTIONS", path, origin=origin)
            for method in METHODS:
                self.call(base, method, path, origin=origin)
                self.call(base, method, path, user, origin=origin)

    def follow(self, base, prefix, user, record_id, until=None, origin=None):
        """Polls the record (and the list) until `until` holds or it is final."""
        deadline = time.monotonic() + FOLLOW_LIMIT_SECONDS
        while True:
            record = self.expect(200, base, "GET", f"{prefix}/deployments/{record_id}", user,
                                 origin=origin)
            self.expect(200, base, "GET", f"{prefix}/deployments", user, origin=origin)
            if (until(record) if until else
                    record["status"] in ("succeeded", "failed", "canceled", "stopped")):
                return record
            self.assertLess(time.monotonic(), deadline, f"still {record['status']}")
            time.sleep(POLL_SECONDS)

    # ---- the sweep

    def test_every_answer_of_every_route(self):
        started = time.monotonic()
        config = os.path.join(self.folder, "pods.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump(SIM_PODS, f, ensure_ascii=False)
        pair = self.e2e.ServicePair(self, "-speed", SIM_SPEED, "-config", config,
                                    "-fail-download-disk-full")
        alone = self.start_without_bridge()
        for prefix, origin in (("/api/v1", None), ("/api", ALLOWED_ORIGIN)):
            with self.subTest(prefix=prefix):
                self.walk_with_the_simulator(pair, prefix, origin)
                self.walk_without_a_bridge(alone, prefix, origin)
        unreached = self.description.unreached()
        print(f"\nsweep: {len(self.description.reached())} described answers reached in "
              f"{time.monotonic() - started:.0f} s; not reached: {len(unreached)}",
              *unreached, sep="\n  ", file=sys.stderr)
        self.assertEqual(unreached, [], "described answers that no call reached")

    def walk_with_the_simulator(self, pair, prefix, origin):
        base, user = pair.url, f"sweep{prefix.replace('/', '-')}"
        deployments = f"{prefix}/deployments"

        def item(record_id, action=""):
            return f"{deployments}/{record_id}" + (f"/{action}" if action else "")

        def expect(want, method, path, body=None, who=user):
            return self.expect(want, base, method, path, who, body, origin)

        # Every route and method: 200s of the public routes and the device list,
        # 401 without identity, 405, 404 for an unknown id or action, 400.
        self.every_route_and_method(base, prefix, user, origin)

        # The pre-deployment check.
        check = f"{deployments}/requirements?serialNumber="
        self.assertIn("resources", expect(200, "GET", check + "OK-1"))
        self.assertTrue(expect(200, "GET", check + "PROT-4&contextLength=300000")["blocked"])
        self.assertFalse(expect(200, "GET", check + "OFF-3")["online"])
        expect(400, "GET", check + "OK-1&contextLength=12")

        # Requests that create nothing.
        for body in (b"{", {"serialNumber": "OK-1", "colour": "red"}, {"serialNumbers": []},
                     {"serialNumber": "OK-1", "mode": "turbo"},
                     {"serialNumber": "OK-1", "concurrency": 9},
                     {"serialNumber": "OK-1", "protectedProcessIds": ["a/b"]},
                     b"[" * (1 << 20) + b"]" * 10):
            expect(400, "POST", deployments, body)
        expect(404, "POST", deployments, {"serialNumber": "XM-7"})
        self.assertEqual(expect(409, "POST", deployments, {"serialNumber": "OFF-3"}),
                         {"error": "算力舱 OFF-3 当前离线"})
        asked = expect(409, "POST", deployments, {"serialNumber": "REPL-5"})
        self.assertTrue(asked["requiresConfirmation"])
        blocked = expect(409, "POST", deployments, {"serialNumbers": ["PROT-4", "REPL-5"]})
        self.assertTrue(blocked["blocked"])

        # Deployments: one pod, one busy pod, and two pods confirmed.
        ready = expect(202, "POST", deployments, {"serialNumber": "OK-1", "mode": "single-stream"})
        downloading = expect(202, "POST", deployments, {"serialNumber": "DL-2"})
        busy = expect(409, "POST", deployments, {"serialNumber": "DL-2"})
        self.assertEqual(busy["deploymentId"], downloading["id"])
        confirmed = expect(202, "POST", deployments, {
            "serialNumbers": ["REPL-5", "PROT-4"], "stopExisting": True, "stopProtected": True,
            "protectedProcessIds": blocked["protectedProcessIds"]})["records"]
        replaced, protected = confirmed
        self.assertEqual(expect(200, "POST", item(protected["id"], "cancel"))["status"],
                         "canceled")
        expect(409, "POST", item(protected["id"], "retry"))
        expect(409, "GET", item(protected["id"], "pi-agent-config"))

        # The download fails for the full disk; the failed deployment runs again.
        failed = self.follow(base, prefix, user, downloading["id"], origin=origin)
        self.assertEqual(failed["status"], "failed", failed)
        for action in ("stop", "start"):
            expect(409, "POST", item(failed["id"], action))
        status, retried = self.once_wound_down(base, "POST", item(failed["id"], "retry"), user,
                                               origin)
        self.assertEqual(status, 202, retried)
        failed = self.follow(base, prefix, user, failed["id"], origin=origin)
        self.assertEqual(failed["status"], "failed", failed)

        ready = self.follow(base, prefix, user, ready["id"], origin=origin)
        replaced = self.follow(base, prefix, user, replaced["id"], origin=origin)
        self.assertEqual((ready["status"], replaced["status"]), ("succeeded", "succeeded"))
        expect(409, "POST", item(ready["id"], "cleanup"))
        self.assertEqual(expect(200, "POST", item(ready["id"], "start"))["status"], "succeeded")
        self.assertTrue(expect(200, "GET", item(ready["id"], "pi-agent-config"))["generated"])
        self.assertEqual(expect(200, "PATCH", item(ready["id"]), {"deviceName": " 主舱 "})
                         ["deviceName"], "主舱")
        for body in ({"deviceName": "  "}, {"deviceName": "舱" * 81}, {"name": "x"}, b"{"):
            expect(400, "PATCH", item(ready["id"]), body)
        expect(404, "GET", item(ready["id"]), who=user + "-other")
        expect(404, "PATCH", item(UNKNOWN_ID), {"deviceName": "主舱"})

        # The record file cannot be written: the answers say so.
        blocker = os.path.join(pair.data_dir, "deployments.json.tmp")
        os.mkdir(blocker)
        try:
            expect(500, "POST", deployments, {"serialNumber": "OK-1", "stopExisting": True})
            expect(500, "POST", item(replaced["id"], "stop"))
            status, value = self.once_wound_down(base, "POST", item(failed["id"], "cleanup"), user,
                                                 origin)
            self.assertEqual(status, 500, value)
        finally:
            os.rmdir(blocker)

        # Clean-up of the disk, stop, start and delete.
        self.assertEqual(expect(202, "POST", item(failed["id"], "cleanup"))["status"], "queued")
        self.assertEqual(expect(200, "POST", item(ready["id"], "stop"))["status"], "stopped")
        self.assertEqual(expect(202, "POST", item(ready["id"], "start"))["status"], "starting")
        self.assertEqual(expect(202, "POST", item(replaced["id"], "start"))["status"],
                         "starting")
        expect(204, "DELETE", item(ready["id"]))
        expect(404, "GET", item(ready["id"]))

        with self.subTest("the description as served"):
            status, served = self.call(base, "GET", f"{prefix}/openapi.json", origin=origin)
            self.assertEqual((status, served), (200, self.description.document))

    def start_without_bridge(self):
        """The service alone, its bridge address a closed port, with records of
        both sweep users in its data folder that no run takes up, and an
        invalid runtime image override."""
        data_dir = os.path.join(self.folder, "alone")
        os.mkdir(data_dir)
        self.seeded = {}
        records = []
        for prefix in ("/api/v1", "/api"):
            user = f"alone{prefix.replace('/', '-')}"
            ids = {name: secrets.token_hex(12) for name in
                   ("succeeded", "disk", "queued", "failed", "disk-busy", "stopped", "spare")}
            self.seeded[prefix] = (user, ids)
            full = "准备模型失败: 网盘空间不足，下载中止: No space left on device"
            records += [
                record_template(user, ids["succeeded"], "P-1", "succeeded", "ready",
                                progress=100, apiUrl="http://192.0.2.1:8005/v1",
                                accessible=True, finishedAt="2026-01-05T08:20:00Z"),
                record_template(user, ids["disk"], "P-2", "failed", "failed", error=full),
                record_template(user, ids["queued"], "P-3", "queued", "queued"),
                record_template(user, ids["failed"], "P-3", "failed", "failed", error="启动失败"),
                record_template(user, ids["disk-busy"], "P-3", "failed", "failed", error=full),
                record_template(user, ids["stopped"], "P-4", "stopped", "stopped",
                                progress=100, apiUrl="http://192.0.2.1:8005/v1"),
                record_template(user, ids["spare"], "P-5", "failed", "failed", error="启动失败"),
            ]
        with open(os.path.join(data_dir, "deployments.json"), "w", encoding="utf-8") as f:
            json.dump(records, f, ensure_ascii=False)
        port, closed = free_ports(2)
        env = child_env() | {"TAVU_RUNTIME_IMAGE_SHA256": "not-a-digest"}
        with open(os.path.join(self.folder, "alone.log"), "ab") as log:
            child = subprocess.Popen(
                [self.e2e.SERVICE_BINARY, "-port", str(port), "-backend-url",
                 f"http://127.0.0.1:{closed}", "-data-dir", data_dir,
                 "-resume-interrupted=false"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)
        self.addCleanup(self.e2e.ServicePair._stop, child)
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + READY_LIMIT_SECONDS
        while True:
            self.assertIsNone(child.poll(), "the service without a bridge exited")
            try:
                if exchange("GET", url + "/api/v1/health")[0] == 200:
                    return {"url": url, "data_dir": data_dir}
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the service without a bridge")
            time.sleep(0.1)

    def walk_without_a_bridge(self, alone, prefix, origin):
        base, data_dir = alone["url"], alone["data_dir"]
        user, ids = self.seeded[prefix]

        def item(name, action=""):
            return f"{prefix}/deployments/{ids[name]}" + (f"/{action}" if action else "")

        def expect(want, method, path, body=None):
            return self.expect(want, base, method, path, user, body, origin)

        # The descriptor's 500 and the device list's 502 for every method.
        self.every_route_and_method(base, prefix, user, origin)
        expect(502, "POST", f"{prefix}/deployments", {"serialNumber": "P-9"})
        expect(502, "POST", item("succeeded", "stop"))
        expect(502, "DELETE", item("succeeded"))
        expect(502, "POST", item("disk", "cleanup"))
        queued = ids["queued"]
        self.assertEqual(expect(409, "POST", item("failed", "retry"))["deploymentId"], queued)
        self.assertEqual(expect(409, "POST", item("disk-busy", "cleanup"))["deploymentId"], queued)

        blocker = os.path.join(data_dir, "deployments.json.tmp")
        os.mkdir(blocker)
        try:
            expect(500, "PATCH", item("spare"), {"deviceName": "备用舱"})
            expect(500, "POST", item("spare", "retry"))
            expect(500, "POST", item("stopped", "start"))
            expect(500, "POST", item("queued", "cancel"))
            expect(500, "DELETE", item("spare"))
        finally:
            os.rmdir(blocker)


if __name__ == "__main__":
    unittest.main()
