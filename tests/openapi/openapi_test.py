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
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "support")]

import openapi_check  # noqa: E402
from loopback_http import EventStream, child_env, exchange, free_ports  # noqa: E402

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
EVENTS_ROUTE = "/api/v1/deployments/events"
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


def front_routes():
    """The front's route table in front.cc: its exact paths, its prefixes, and the
    item router's actions with their methods."""
    with open(FRONT_SOURCE, encoding="utf-8") as f:
        source = f.read()
    prefixes = re.findall(r'"([^"]+)"', re.search(
        r"kDeploymentPrefixes\[\]\s*=\s*\{([^}]*)\}", source).group(1))
    table = re.search(r"kRoutes\[\]\s*=\s*\{(.*?)\n\s*\};", source, re.S).group(1)
    actions = dict(re.findall(r'\{\s*"([a-z-]+)",\s*"([A-Z]+)"', re.search(
        r"kActions\[\]\s*=\s*\{(.*?)\n\s*\};", source, re.S).group(1)))
    paths = [path or prefixes[int(index)] for path, index, _ in re.findall(
        r'\{\s*(?:"([^"]*)"|kDeploymentPrefixes\[(\d)\])\s*,\s*&Front::(\w+)\s*\}', table)]
    return paths, actions


def v1_templates(paths, actions):
    """The path templates the /api/v1 routes and the landing page make: a prefix
    route gives the item and its actions."""
    templates = set()
    for path in paths:
        if path == "/":
            templates.add(path)
        elif path.startswith("/api/v1/") and path.endswith("/"):
            templates |= {path + "{id}"} | {f"{path}{{id}}/{word}" for word in actions}
        elif path.startswith("/api/v1/"):
            templates.add(path)
    return templates


class DescriptionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.description = openapi_check.description()

    def test_the_description_is_valid_openapi(self):
        self.description.validate()

    def test_its_routes_are_the_fronts(self):
        paths, actions = front_routes()
        described = set(self.description.document["paths"])
        templates = v1_templates(paths, actions)
        self.assertEqual(sorted(templates - described), [], "routes of the front not described")
        self.assertEqual(sorted(described - templates), [], "described routes the front lacks")
        # Every other route of the front is an alias the checker knows.
        aliases = {p for p in paths if p != "/" and not p.startswith("/api/v1/")}
        self.assertEqual(aliases, set(openapi_check.ALIASES) | set(openapi_check.ALIAS_PREFIXES))
        for alias in aliases:
            self.assertIn(self.description.canonical(alias), paths, alias)
        # An action is described with the one method it takes.
        for word, method in actions.items():
            item = self.description.document["paths"][f"/api/v1/deployments/{{id}}/{word}"]
            self.assertEqual(set(item) - {"parameters"}, {method.lower()}, word)

    def test_every_operation_is_named_and_explained(self):
        ids = []
        for template, item in self.description.document["paths"].items():
            for method in set(item) & set(openapi_check.METHODS):
                operation = item[method]
                ids.append(operation.get("operationId"))
                self.assertTrue(operation.get("description"), f"{method} {template}")
                self.assertTrue(any(s.startswith("2") for s in operation["responses"]),
                                f"{method} {template} has no 2xx answer")
        self.assertNotIn(None, ids)
        self.assertEqual(len(ids), len(set(ids)), "operation ids are unique")

    def test_the_readmes_table_lists_the_operations(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            rows = set(re.findall(r"^\| `(\w+)` \| `([A-Z]+) (/[^`]*)` \|", f.read(), re.M))
        described = {(operation["operationId"], method.upper(), template)
                     for template, item in self.description.document["paths"].items()
                     for method, operation in item.items() if method in openapi_check.METHODS}
        self.assertEqual(rows, described)

    def test_a_path_reaches_the_route_the_front_gives_it(self):
        for path, template in [
            ("/api/v1/deployments/requirements?serialNumber=R5K",
             "/api/v1/deployments/requirements"),
            ("/api/deployments/requirements", "/api/v1/deployments/requirements"),
            ("/api/deployments/abc", "/api/v1/deployments/{id}"),
            ("/api/v1/deployments/abc/cancel", "/api/v1/deployments/{id}/cancel"),
            ("/api/v1/deployments/abc/pi-agent-config", "/api/v1/deployments/{id}/pi-agent-config"),
            ("/api/catalog", "/api/v1/descriptor"),
            ("/", "/"),
            # Left to the rules of info.description.
            ("/api/v1/deployments/", None),
            ("/api/v1/deployments/abc/restart", None),
            ("/api/descriptor", None),
            ("/favicon.ico", None),
        ]:
            self.assertEqual(self.description.route(path), template, path)

    def test_an_answer_that_differs_from_the_description_fails(self):
        # A description of its own, so these answers count for no sweep.
        description = openapi_check.Description(openapi_check.description().path)
        health = {"ok": True, "protocolVersion": "1.0",
                  "package": description.document["components"]["schemas"]["Health"]
                  ["properties"]["package"]["const"]}
        front = {"Cache-Control": "no-store", "Access-Control-Allow-Origin": "*",
                 "Access-Control-Allow-Headers": "Content-Type, X-NB-User-ID, Last-Event-ID",
                 "Access-Control-Allow-Methods": "GET, POST, PATCH, DELETE, OPTIONS"}
        json_headers = front | {"Content-Type": "application/json; charset=utf-8"}

        def encoded(value):
            return (json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n").encode()

        description.check_answer("GET", "/api/health", 200, json_headers, encoded(health))
        description.check_answer("PUT", "/api/v1/deployments", 405, front, b"")
        missing = {"error": "deployment not found"}
        description.check_answer("GET", "/api/v1/deployments/abc", 404, json_headers,
                                 encoded(missing))
        # Answers info.description states as rules.
        description.check_answer("OPTIONS", "/favicon.ico", 204, front, b"")
        description.check_answer("POST", "/api/health", 200, json_headers, encoded(health))
        description.check_answer("GET", "/api/deployments/abc/restart", 404, json_headers,
                                 encoded({"error": "deployment endpoint not found"}))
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
            "a path": ("GET", "/api/v2/health", 200, json_headers, encoded(health), "no route"),
            "another method's status": ("PUT", "/api/v1/deployments", 200, json_headers,
                                        encoded(missing), "is not 405"),
            "an unrouted answer's body": ("GET", "/favicon.ico", 404,
                                          front | {"Content-Type": "text/plain"}, b"no",
                                          "has no body"),
        }.items():
            with self.subTest(case), self.assertRaises(AssertionError) as raised:
                description.check_answer(method, path, status, headers, body)
            self.assertIn(named, str(raised.exception), case)
            self.assertIn(f"{method} {description.route(path) or path}", str(raised.exception))


class RequestBoundsTest(unittest.TestCase):
    """The bounds of the described requests and the service's 400s agree: each value
    just inside a bound is valid for the description and not refused by the service,
    each value just outside is invalid for both."""

    # Pods no user has: a valid create answers 404 before anything is created.
    UNBOUND, OTHER = "ZZ-0", "ZZ-1"

    def setUp(self):
        self.description = openapi_check.description()
        folder = tempfile.mkdtemp(prefix="nbx-bounds-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        config = os.path.join(folder, "pods.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump(SIM_PODS, f, ensure_ascii=False)
        self.pair = e2e_helpers().ServicePair(self, "-config", config)

    def verdicts(self, method, path, template, want, body=None, query=None):
        """Asserts the description's and the service's verdict on one request."""
        errors = self.description.request_errors(method, template, body, query)
        self.assertEqual(not errors, want, f"description on {body or query}: {errors}")
        if query is not None:
            path += "?" + urllib.parse.urlencode(query)
        status, headers, raw = exchange(method, self.pair.url + path, "bounds", body)
        self.description.check_answer(method, path, status, headers, raw)
        self.assertEqual(status != 400, want, f"service on {body or query}: {status} {raw!r}")

    def test_create(self):
        ids = [f"svc-{n}" for n in range(129)]
        single = {"mode": "single-stream"}
        cases = [
            # member, value, accepted
            ("concurrency", -1, False), ("concurrency", 0, True), ("concurrency", 1, True),
            ("concurrency", 8, True), ("concurrency", 9, False),
            ("maxNumSeqs", -1, False), ("maxNumSeqs", 8, True), ("maxNumSeqs", 9, False),
            ("contextLength", -1, False), ("contextLength", 0, True),
            ("contextLength", 127999, False), ("contextLength", 128000, True),
            ("contextLength", 320000, True), ("contextLength", 320001, False),
            ("maxModelLen", 127999, False), ("maxModelLen", 128000, True),
            ("maxModelLen", 320000, True), ("maxModelLen", 320001, False),
            ("parameters", {"concurrency": 8}, True), ("parameters", {"concurrency": 9}, False),
            ("parameters", {"contextLength": 320000}, True),
            ("parameters", {"contextLength": 320001}, False),
            ("parameters", {"maxModelLen": 128000}, True),
            ("parameters", {"maxModelLen": 127999}, False),
            ("parameters", {"temperature": 0.3}, True),
            ("mode", "", True), ("mode", "custom", True), ("mode", "turbo", False),
            ("serialNumbers", [self.UNBOUND, self.OTHER], True),
            ("serialNumbers", [self.UNBOUND, self.UNBOUND], False),
            ("serialNumbers", [self.UNBOUND, " "], False),
        ]
        for member, value, accepted in cases:
            with self.subTest(member=member, value=value):
                self.verdicts("POST", "/api/v1/deployments", "/api/v1/deployments", accepted,
                              {"serialNumber": self.UNBOUND, member: value})
        pod = {"serialNumber": self.UNBOUND}
        for body, accepted in [
            ({}, False), ({"serialNumbers": []}, False), (pod | {"serialNumbers": []}, True),
            (pod | single | {"concurrency": 1}, True), (pod | single | {"concurrency": 2}, False),
        ]:
            with self.subTest(body=body):
                self.verdicts("POST", "/api/v1/deployments", "/api/v1/deployments", accepted,
                              body)
        # The confirmed ids are read once the pod is known: a pod with protected
        # services answers 409 to a valid list that does not confirm them.
        for value, accepted in [(ids[:128], True), (ids, False), (["a/b"], False),
                                (["x" * 128], True), (["x" * 129], False), ([" "], False)]:
            with self.subTest(protectedProcessIds=f"{len(value)} ids, first {value[0][:8]!r}"):
                self.verdicts("POST", "/api/v1/deployments", "/api/v1/deployments", accepted,
                              {"serialNumber": "PROT-4", "protectedProcessIds": value})

    def test_rename_and_requirements(self):
        item = f"/api/v1/deployments/{UNKNOWN_ID}"
        for name, accepted in [("主舱", True), ("舱" * 80, True), ("舱" * 81, False),
                               ("", False), ("  ", False)]:
            with self.subTest(deviceName=name):
                self.verdicts("PATCH", item, "/api/v1/deployments/{id}", accepted,
                              {"deviceName": name})
        check = "/api/v1/deployments/requirements"
        for name in ("contextLength", "maxModelLen"):
            for value, accepted in [(127999, False), (128000, True), (320000, True),
                                    (320001, False)]:
                with self.subTest(**{name: value}):
                    self.verdicts("GET", check, check, accepted,
                                  query={"serialNumber": "OK-1", name: value})


def alias_of(path):
    """The /api/... alias of an /api/v1 path, or None."""
    exact = {v1: alias for alias, v1 in openapi_check.ALIASES.items()}
    if path in exact:
        return exact[path]
    for alias, prefix in openapi_check.ALIAS_PREFIXES.items():
        if path.startswith(prefix):
            return alias + path[len(prefix):]
    return None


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
        if method == "GET" and user is not None and self.description.route(path) == EVENTS_ROUTE:
            status, headers, raw = self.opening_of_events(base + path, user, origin)
        else:
            status, headers, raw = exchange(method, base + path, user, body, origin)
        with self.subTest(f"{method} {path} -> {status}"):
            self.description.check_answer(method, path, status, headers, raw)
        text = raw.decode("utf-8")
        if "json" in (headers.get("Content-Type") or ""):
            return status, json.loads(text)
        return status, text or None

    @staticmethod
    def opening_of_events(url, user, origin):
        """An event stream read up to its first event, then closed; (status, headers,
        the bytes read)."""
        with EventStream(url, user, origin=origin) as stream:
            if stream.status == 200:
                stream.next()
            return stream.status, stream.headers, bytes(stream.raw) or stream.body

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
        """Each described path under `prefix` (unknown ids), and the paths only the
        rules of info.description cover, with each method, with and without identity,
        and the preflight."""
        v1 = "/api/v1/deployments/"
        paths = [template.replace("{id}", UNKNOWN_ID)
                 for template in self.description.document["paths"]]
        paths += [v1, f"{v1}{UNKNOWN_ID}/restart", f"{v1}{UNKNOWN_ID}/stop/now", "/favicon.ico"]
        for path in paths:
            if prefix == "/api":
                # The routes that have an alias; the landing page and the unmatched
                # paths go with the /api/v1 walk.
                path = alias_of(path)
                if path is None:
                    continue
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

        # The event stream of one record the user does not have, or cannot name.
        expect(404, "GET", f"{deployments}/events?id={UNKNOWN_ID}")
        expect(400, "GET", f"{deployments}/events?id=%zz")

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
