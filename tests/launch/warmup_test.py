"""The startup warm-up client against a small fake OpenAI-style server."""

import json
import socket
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from launch_helpers import child_env, launch_file, run_python

SCRIPT = launch_file("startup-warmup.py")
SEED = [101, 102, 103, 104]
SEED_TEXT = (
    "alpha benchmark database memory tensor latency throughput cache violet "
    "compiler network storage scheduler kernel matrix vector copper protocol"
)


class FakeApi:
    """Answers the five endpoints the warm-up uses and records every request.

    `answers` maps "METHOD /path" to a list of (status, body) pairs; the last pair
    repeats once the list is used up. Bodies that are not bytes are sent as JSON.
    """

    def __init__(self, answers=None):
        self.answers = {
            "GET /health": [(200, b"")],
            "GET /v1/models": [(200, {"object": "list", "data": [{"id": "tavu-5.2-brisk"}]})],
            "POST /v1/chat/completions": [(200, {"choices": [{"message": {"content": "42"}}]})],
            "POST /tokenize": [(200, {"tokens": SEED, "count": len(SEED)})],
            "POST /v1/completions": [(200, {"choices": [{"text": "x"}]})],
        }
        self.answers.update(answers or {})
        self.requests = []
        self.lock = threading.Lock()
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def handle_one(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                key = f"{method} {self.path}"
                with api.lock:
                    api.requests.append(
                        {"key": key, "body": body, "content_type": self.headers.get("Content-Type")}
                    )
                    queue = api.answers.get(key, [(404, b"not found")])
                    status, payload = queue.pop(0) if len(queue) > 1 else queue[0]
                if not isinstance(payload, bytes):
                    payload = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def do_GET(self):
                self.handle_one("GET")

            def do_POST(self):
                self.handle_one("POST")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def keys(self):
        return [r["key"] for r in self.requests]

    def posts(self, path):
        return [r for r in self.requests if r["key"] == f"POST {path}"]


def free_port_url():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}"


class WarmupTest(unittest.TestCase):
    def start_api(self, answers=None):
        api = FakeApi(answers)
        self.addCleanup(api.close)
        return api

    def warm(self, url, *args, model="tavu-5.2-brisk", ready_timeout="5", **env):
        argv = ["--base-url", url, "--model", model, "--ready-timeout", ready_timeout, *args]
        # A proxy in the environment must not divert requests meant for the server.
        environment = child_env(http_proxy="http://127.0.0.1:9", HTTP_PROXY="http://127.0.0.1:9", **env)
        return run_python(SCRIPT, argv, env=environment)

    def assert_failed(self, result, message):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.strip(), "[tavu-startup-warmup] " + message)

    def test_full_request_set(self):
        api = self.start_api()
        result = self.warm(api.url, "--decode-tokens", "7", "--prefill-targets", "5,3,9")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(
            result.stdout.splitlines(),
            [
                "[tavu-startup-warmup] prefill target complete: 5",
                "[tavu-startup-warmup] prefill target complete: 3",
                "[tavu-startup-warmup] prefill target complete: 9",
                "[tavu-startup-warmup] complete: decode=7 prefill=5,3,9",
            ],
        )
        self.assertEqual(
            api.keys(),
            [
                "GET /health",
                "GET /v1/models",
                "POST /v1/chat/completions",
                "POST /tokenize",
                "POST /v1/completions",
                "POST /v1/completions",
                "POST /v1/completions",
            ],
        )
        chat = api.posts("/v1/chat/completions")[0]
        self.assertEqual(
            chat["body"],
            b'{"model":"tavu-5.2-brisk","messages":[{"role":"user","content":'
            b'"Return the integer 42 and nothing else."}],"max_tokens":7,"temperature":0,'
            b'"ignore_eos":true,"chat_template_kwargs":{"enable_thinking":false}}',
        )
        tokenize = api.posts("/tokenize")[0]
        self.assertEqual(
            tokenize["body"],
            json.dumps({"model": "tavu-5.2-brisk", "prompt": SEED_TEXT}, separators=(",", ":")).encode(),
        )
        prefills = api.posts("/v1/completions")
        self.assertEqual(
            prefills[0]["body"],
            b'{"model":"tavu-5.2-brisk","prompt":[101,102,103,104,101],"max_tokens":1,'
            b'"temperature":0,"ignore_eos":true}',
        )
        self.assertEqual([json.loads(p["body"])["prompt"] for p in prefills[1:]],
                         [[101, 102, 103], [101, 102, 103, 104, 101, 102, 103, 104, 101]])
        for request in api.requests:
            if request["key"].startswith("POST"):
                self.assertEqual(request["content_type"], "application/json")

    def test_default_knobs(self):
        seed = list(range(1, 1001))
        api = self.start_api({"POST /tokenize": [(200, {"tokens": seed})]})
        result = self.warm(api.url, model="served-name")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(
            result.stdout.splitlines()[-1], "[tavu-startup-warmup] complete: decode=32 prefill=1145,4521,18041"
        )
        self.assertEqual(json.loads(api.posts("/v1/chat/completions")[0]["body"])["max_tokens"], 32)
        prompts = [json.loads(p["body"])["prompt"] for p in api.posts("/v1/completions")]
        self.assertEqual([len(p) for p in prompts], [1145, 4521, 18041])
        self.assertEqual(prompts[0][1000:1005], [1, 2, 3, 4, 5])
        for request in api.posts("/v1/completions"):
            self.assertEqual(json.loads(request["body"])["model"], "served-name")

    def test_target_list_with_blanks_and_empty_items(self):
        api = self.start_api()
        result = self.warm(api.url, "--prefill-targets", " 4 , ,2,, 6 ,")
        self.assertEqual(result.returncode, 0, result.stderr)
        prompts = [json.loads(p["body"])["prompt"] for p in api.posts("/v1/completions")]
        self.assertEqual([len(p) for p in prompts], [4, 2, 6])
        self.assertEqual(result.stdout.splitlines()[-1], "[tavu-startup-warmup] complete: decode=32 prefill=4,2,6")

    def test_empty_target_list_warms_decode_only(self):
        api = self.start_api()
        result = self.warm(api.url, "--prefill-targets", "")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(api.posts("/v1/completions"), [])
        self.assertEqual(result.stdout.splitlines(), ["[tavu-startup-warmup] complete: decode=32 prefill="])

    def test_refused_knobs_send_no_request(self):
        api = self.start_api()
        cases = (
            (["--prefill-targets", "0"], "warmup targets must be positive"),
            (["--prefill-targets", "1145,0,18041"], "warmup targets must be positive"),
            (["--prefill-targets", "12,-3"], "warmup targets must be positive"),
            (["--prefill-targets", "12,abc"], "warmup targets must be positive"),
            (["--prefill-targets", "1.5"], "warmup targets must be positive"),
            (["--prefill-targets", "1_000"], "warmup targets must be positive"),
            (["--decode-tokens", "0"], "--decode-tokens must be positive"),
            (["--decode-tokens", "-4"], "--decode-tokens must be positive"),
        )
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_failed(self.warm(api.url, *args), message)
        self.assertEqual(api.requests, [])

    def test_waits_until_the_api_is_ready(self):
        api = self.start_api({"GET /health": [(503, b"loading"), (200, b"")]})
        result = self.warm(api.url, "--prefill-targets", "1", ready_timeout="30")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(
            api.keys()[:4], ["GET /health", "GET /health", "GET /v1/models", "POST /v1/chat/completions"]
        )

    def test_ready_deadline(self):
        api = self.start_api({"GET /health": [(503, b"weights still loading")]})
        result = self.warm(api.url, ready_timeout="0.2")
        self.assert_failed(
            result, "Tavu API did not become ready: GET /health HTTP 503: weights still loading"
        )
        self.assertNotIn("POST /v1/chat/completions", api.keys())

        # A model list without models is not ready either.
        api = self.start_api({"GET /v1/models": [(200, {"object": "list", "data": []})]})
        result = self.warm(api.url, ready_timeout="0.2")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(
            result.stderr.startswith("[tavu-startup-warmup] Tavu API did not become ready: "), result.stderr
        )
        self.assertNotIn("POST /v1/chat/completions", api.keys())

        result = self.warm(free_port_url(), ready_timeout="0.2")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(
            result.stderr.startswith("[tavu-startup-warmup] Tavu API did not become ready: "), result.stderr
        )
        self.assertIn("Connection refused", result.stderr)

    def test_answers_without_results(self):
        cases = (
            ("POST /v1/chat/completions", (200, {"id": "c1"}), "decode warmup returned no choices: {'id': 'c1'}"),
            ("POST /v1/chat/completions", (200, {"choices": []}), "decode warmup returned no choices: {'choices': []}"),
            ("POST /tokenize", (200, {"tokens": []}), "tokenize returned no tokens: {'tokens': []}"),
            ("POST /tokenize", (200, {"count": 3}), "tokenize returned no tokens: {'count': 3}"),
            ("POST /tokenize", (200, {"tokens": "abc"}), "tokenize returned no tokens: {'tokens': 'abc'}"),
            ("POST /v1/completions", (200, {"object": "text_completion"}),
             "prefill warmup returned no choices: {'object': 'text_completion'}"),
        )
        for key, answer, message in cases:
            with self.subTest(key=key, answer=answer):
                api = self.start_api({key: [answer]})
                result = self.warm(api.url, "--prefill-targets", "3")
                self.assert_failed(result, message)
                self.assertNotIn("complete:", result.stdout)

    def test_http_error_detail_is_capped(self):
        body = b"E" * 4096 + b"TAIL"
        api = self.start_api({"POST /v1/completions": [(500, body)]})
        result = self.warm(api.url, "--prefill-targets", "3,4")
        self.assert_failed(result, "POST /v1/completions HTTP 500: " + "E" * 4096)
        self.assertEqual(len(api.posts("/v1/completions")), 1)

        api = self.start_api({"POST /v1/chat/completions": [(400, b'{"error":"bad request"}')]})
        result = self.warm(api.url)
        self.assert_failed(result, 'POST /v1/chat/completions HTTP 400: {"error":"bad request"}')


if __name__ == "__main__":
    unittest.main()
