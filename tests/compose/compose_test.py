"""The compose document as the pod's compose tool reads it: schema-valid for
every mode and address family, the keys, environment and command the model
server needs, the launch overlay, and the wrapper's supervision of the model
server and its warm-up."""

import base64
import json
import os
import re
import stat
import subprocess
import tempfile
import textwrap
import time
import unittest

import jsonschema
import yaml

DUMP = os.environ["NBX_COMPOSE_DUMP"]
SCHEMA = os.environ["NBX_SCHEMA"]
LAUNCH_DIR = os.environ["NBX_LAUNCH_DIR"]

LAUNCH_FILES = [
    "flashinfer-aot.sha256",
    "prepare-320k-view.py",
    "tavu-entrypoint.sh",
    "tavu4-lmhead-fp8.py",
    "sitecustomize.py",
    "startup-warmup.py",
]


def compose(concurrency=8, context=265000, mode="multi-concurrency", ip="192.168.1.20", root="/"):
    """Returns (exit status, stdout, stderr) of the dump tool."""
    done = subprocess.run([DUMP, str(concurrency), str(context), mode, ip, root],
                          capture_output=True, text=True, check=False)
    return done.returncode, done.stdout, done.stderr.strip()


def document(**settings):
    status, out, err = compose(**settings)
    if status != 0:
        raise AssertionError(f"compose refused {settings}: {err}")
    return out


def wrapper_script(text):
    """The entrypoint's -c script as bash sees it after compose's "$$" escapes."""
    service = yaml.safe_load(text)["services"]["tavu"]
    return service["entrypoint"][2].replace("$$", "$")


class DocumentTest(unittest.TestCase):
    def test_validates_against_the_compose_schema(self):
        with open(SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        for mode, concurrency in [("multi-concurrency", 8), ("single-stream", 1), ("custom", 2)]:
            for ip in ["10.0.0.7", "fd00::7", " 192.168.1.20 "]:
                with self.subTest(mode=mode, ip=ip):
                    text = document(mode=mode, concurrency=concurrency, ip=ip, root="/mnt/ai")
                    self.assertFalse(text.endswith("\n"))
                    jsonschema.validate(yaml.safe_load(text), schema)

    def test_service_keys_environment_and_command(self):
        text = document(concurrency=3, context=300000, mode="custom", ip=" fd00::7 ")
        tavu = yaml.safe_load(text)["services"]["tavu"]
        self.assertTrue(tavu["image"].endswith("/tavu52-brisk-origin:runtime-134-0.1.7"))
        self.assertEqual(tavu["pull_policy"], "never")
        self.assertEqual(tavu["entrypoint"][:2], ["/bin/bash", "-c"])
        self.assertEqual(tavu["entrypoint"][3], "--")
        for key, value in {"restart": "unless-stopped", "network_mode": "host", "ipc": "host",
                           "gpus": "all", "init": True, "cap_add": ["IPC_LOCK"]}.items():
            self.assertEqual(tavu[key], value, key)
        self.assertEqual(tavu["ulimits"], {"memlock": {"soft": -1, "hard": -1},
                                           "nofile": {"soft": 1048576, "hard": 1048576},
                                           "stack": {"soft": 67108864, "hard": 67108864}})
        self.assertEqual(tavu["healthcheck"], {
            "test": ["CMD-SHELL", "test -f /tmp/tavu-startup-ready && curl -fsS --max-time 3 "
                                  "http://127.0.0.1:8005/v1/models >/dev/null"],
            "interval": "1m", "start_interval": "5s", "timeout": "30s", "retries": 5,
            "start_period": "15m"})
        self.assertEqual(tavu["volumes"], [
            "${NBR_AGENT_CACHE_DIR}/vllm:/root/.cache/vllm",
            "${NBR_AGENT_CACHE_DIR}/flashinfer:/root/.cache/flashinfer",
            "${NBR_AGENT_CACHE_DIR}/humming:/root/.humming",
            "${NBR_AGENT_CACHE_DIR}/triton:/root/.triton"])
        env = tavu["environment"]
        self.assertEqual(len(env), 34)
        self.assertTrue(all(isinstance(v, str) for v in env.values()))
        self.assertEqual(env["TAVU_EXPECTED_MODE"], "custom")
        self.assertEqual(env["VLLM_HOST_IP"], "fd00::7")
        self.assertEqual(env["VLLM_LOGGING_LEVEL"], "INFO")
        self.assertEqual(env["NCCL_NET"], "Socket")
        self.assertEqual(env["PYTHONPATH"],
                         "/opt/tavu52-brisk/live-site-packages:/tmp/flashinfer-0.6.18:"
                         "/opt/tavu52-brisk/runtime:/tmp:/opt/venv/lib/python3.12/site-packages")
        command = tavu["command"]
        self.assertTrue(all(isinstance(item, str) for item in command))
        self.assertEqual(command, [
            "/model", "--served-model-name", "tavu-5.2-brisk", "--host", "0.0.0.0", "--port", "8005",
            "--trust-remote-code", "--enable-auto-tool-choice",
            "--tool-call-parser", "tavu3_coder", "--reasoning-parser", "tavu3",
            "--override-generation-config", '{"temperature":0.3,"top_p":0.95,"top_k":20}',
            "--tensor-parallel-size", "1", "--pipeline-parallel-size", "1",
            "--hf-config-path", "/opt/tavu52-brisk/config-320k", "--max-model-len", "300000",
            "--gpu-memory-utilization", "0.30", "--max-num-batched-tokens", "8704",
            "--max-num-seqs", "3", "--kv-cache-memory-bytes", "13743895347",
            "--block-size", "1600", "--no-enable-prefix-caching",
            "--mamba-ssm-cache-dtype", "bfloat16",
            "--speculative-config",
            '{"method":"mtp","model":"/opt/tavu52-brisk/model-320k","num_speculative_tokens":16,'
            '"index_share_for_mtp_iteration":true}',
            "--compilation-config",
            '{"mode":3,"cudagraph_mode":"FULL_DECODE_ONLY","cudagraph_num_of_warmups":1,'
            '"cudagraph_capture_sizes":[1,17],'
            '"cache_dir":"/root/.cache/vllm/torch_compile_cache/37c91725cc"}',
            "--no-enable-flashinfer-autotune", "--moe-backend", "auto"])

    def test_refuses_bad_settings_with_the_first_failed_check(self):
        cases = [
            ({"mode": "Custom"}, "unsupported deployment mode"),
            ({"concurrency": 9}, "concurrency must be between 1 and 8"),
            ({"concurrency": 0, "mode": "single-stream"}, "concurrency must be between 1 and 8"),
            ({"concurrency": 2, "mode": "single-stream"}, "single-stream mode requires concurrency=1"),
            ({"context": 127999}, "context length must be between 128000 and 320000 tokens"),
            ({"context": 320001}, "context length must be between 128000 and 320000 tokens"),
            ({"root": "mnt/ai"}, "device returned an invalid artifact storage root"),
            ({"root": "/mnt\nx"}, "device returned an invalid artifact storage root"),
            ({"ip": "pod.local"}, "device returned an invalid LAN IP address"),
            ({"ip": "10.0.0.7:8005"}, "device returned an invalid LAN IP address"),
        ]
        for settings, message in cases:
            with self.subTest(settings=settings):
                status, _, err = compose(**settings)
                self.assertEqual(status, 2)
                self.assertEqual(err, message)
        for settings in [{"concurrency": 2, "mode": "custom"}, {"context": 128000},
                         {"context": 320000}, {"root": " /"}]:
            with self.subTest(settings=settings):
                self.assertEqual(compose(**settings)[0], 0)

    def test_overlay_writes_the_six_launch_files_in_order(self):
        script = wrapper_script(document())
        lines = [line.strip() for line in script.splitlines()]
        start = lines.index("mkdir -p /opt/tavu52-brisk/runtime")
        overlay = lines[start + 1:start + 1 + 2 * len(LAUNCH_FILES)]
        for i, name in enumerate(LAUNCH_FILES):
            write, chmod = overlay[2 * i], overlay[2 * i + 1]
            match = re.fullmatch(r"echo '([A-Za-z0-9+/=]+)' \| base64 -d > /opt/tavu52-brisk/runtime/(.+)",
                                 write)
            self.assertIsNotNone(match, write[:80])
            self.assertEqual(match.group(2), name)
            with open(os.path.join(LAUNCH_DIR, name), "rb") as f:
                self.assertEqual(base64.b64decode(match.group(1), validate=True), f.read())
            self.assertEqual(chmod, f"chmod 755 /opt/tavu52-brisk/runtime/{name}")
        raw = document()
        self.assertIn("\n          mkdir -p /opt/tavu52-brisk/runtime\n", raw)


class WrapperTest(unittest.TestCase):
    """Runs the wrapper with stand-in programs for the entrypoint and the warm-up."""

    def run_wrapper(self, server, warmup, env=None):
        with tempfile.TemporaryDirectory() as tmp:
            marker = os.path.join(tmp, "ready")
            programs = {}
            for name, body in [("server", server), ("warmup", warmup)]:
                path = os.path.join(tmp, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write("#!/bin/bash\n" + textwrap.dedent(body))
                os.chmod(path, stat.S_IRWXU)
                programs[name] = path
            script = wrapper_script(document())
            # The overlay needs the container's folders; the supervision does not.
            script = re.sub(r"(?m)^mkdir -p /opt/tavu52-brisk/runtime$|^echo '.*' \| base64 -d > .*$|"
                            r"^chmod 755 /opt/tavu52-brisk/runtime/.*$", "", script)
            script = script.replace("/tmp/tavu-startup-ready", marker)
            script = script.replace("/opt/tavu52-brisk/runtime/tavu-entrypoint.sh", programs["server"])
            script = script.replace("/opt/venv/bin/python3 /opt/tavu52-brisk/runtime/startup-warmup.py",
                                    programs["warmup"])
            self.assertNotIn("/opt/", script)
            started = time.monotonic()
            done = subprocess.run(["/bin/bash", "-c", script, "--", "--port", "8005"],
                                  capture_output=True, text=True, timeout=60,
                                  env={**os.environ, "OUT": tmp, **(env or {})}, check=False)
            with open(os.path.join(tmp, "server.log"), encoding="utf-8") as f:
                server_log = f.read()
            return done, os.path.exists(marker), server_log, time.monotonic() - started

    SERVER_RUNS = """
        trap 'echo term >> "$OUT/server.log"; exit 143' TERM
        echo "args=$* warmup=$TAVU_STARTUP_WARMUP" >> "$OUT/server.log"
        for _ in $(seq 1 300); do
          if [ -f "$OUT/stop" ]; then exit 0; fi
          sleep 0.1
        done
        """

    # Lets the stand-in server end by itself a moment after the warm-up has.
    LATER_STOP = '(sleep 1; touch "$OUT/stop") &\n'
    # Holds the stand-in warm-up until the stand-in server is up.
    SERVER_UP = 'until [ -f "$OUT/server.log" ]; do sleep 0.05; done\n'

    def test_server_dies_before_the_warmup_finishes(self):
        done, ready, log, _ = self.run_wrapper(
            server='echo "args=$*" >> "$OUT/server.log"; exit 3\n',
            warmup="exec sleep 30\n")
        self.assertEqual(done.returncode, 3)
        self.assertIn("[tavu-entrypoint] vLLM exited before startup warmup completed (status=3)",
                      done.stderr)
        self.assertFalse(ready)
        self.assertIn("args=--port 8005", log)

    def test_server_ending_cleanly_during_warmup_is_still_a_failure(self):
        done, ready, _, _ = self.run_wrapper(server='echo x >> "$OUT/server.log"; exit 0\n',
                                             warmup="exec sleep 30\n")
        self.assertEqual(done.returncode, 1)
        self.assertIn("(status=0)", done.stderr)
        self.assertFalse(ready)

    def test_required_warmup_failure_stops_the_server(self):
        done, ready, log, _ = self.run_wrapper(server=self.SERVER_RUNS,
                                                  warmup=self.SERVER_UP + "exit 4\n")
        self.assertEqual(done.returncode, 1)
        self.assertIn("[tavu-entrypoint] startup warmup failed; service will remain available",
                      done.stderr)
        self.assertIn("term", log)
        self.assertFalse(ready)

    def test_optional_warmup_failure_keeps_the_server(self):
        done, ready, log, _ = self.run_wrapper(
            server=self.SERVER_RUNS, warmup=self.SERVER_UP + self.LATER_STOP + "exit 4\n",
            env={"TAVU_STARTUP_WARMUP_REQUIRED": "0"})
        self.assertEqual(done.returncode, 0)
        self.assertIn("startup warmup failed", done.stderr)
        self.assertTrue(ready)
        self.assertIn("warmup=0", log)

    def test_passed_warmup_creates_the_ready_marker_and_waits_for_the_server(self):
        done, ready, log, _ = self.run_wrapper(
            server=self.SERVER_RUNS,
            warmup=self.SERVER_UP + self.LATER_STOP + "exit 0\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(ready)
        self.assertIn("args=--port 8005 warmup=0", log)

    def test_warmup_switched_off_execs_the_entrypoint_with_the_marker(self):
        done, ready, log, _ = self.run_wrapper(
            server='echo "args=$* warmup=$TAVU_STARTUP_WARMUP" >> "$OUT/server.log"; exit 7\n',
            warmup="exit 9\n", env={"TAVU_STARTUP_WARMUP": "0"})
        self.assertEqual(done.returncode, 7)
        self.assertTrue(ready)
        self.assertIn("args=--port 8005 warmup=0", log)


if __name__ == "__main__":
    unittest.main()
