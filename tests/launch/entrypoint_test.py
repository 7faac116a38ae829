"""The runtime entrypoint against a fake runtime image.

The entrypoint works on fixed absolute paths (/opt, /root, /tmp). Each run happens in
a private mount namespace where a temporary folder is bound over those three paths,
so nothing on the host is touched. /opt/venv/bin/vllm and /opt/venv/bin/python3 are
stand-ins that record their arguments and environment under /opt/rec and behave as
the FAKE_* variables ask.
"""

import hashlib
import os
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path

from launch_helpers import TempDir, child_env, launch_file, LAUNCH_FILES

ENTRYPOINT = launch_file("tavu-entrypoint.sh")
BRISK = "/opt/tavu52-brisk"
AOT_PREFIX = f"{BRISK}/flashinfer-cache/0.6.18/110a/cached_ops/"
AOT_MODULES = (
    "fp4_quantization_110",
    "fused_moe_100",
    "fused_moe_trtllm_sm100",
    "moe_utils",
    "sampling",
    "trtllm_utils",
)
BASE_PYTHONPATH = (
    "/opt/tavu52-brisk/live-site-packages:/tmp/flashinfer-0.6.18:/opt/tavu52-brisk/runtime:/tmp:"
    "/opt/venv/lib/python3.12/site-packages"
)
DEFAULT_SERVER_ARGS = [
    "/model",
    "--served-model-name", "tavu-5.2-brisk",
    "--host", "0.0.0.0",
    "--port", "8005",
    "--trust-remote-code",
    "--enable-auto-tool-choice",
    "--tool-call-parser", "tavu3_coder",
    "--reasoning-parser", "tavu3",
    "--override-generation-config", '{"temperature":0.3,"top_p":0.95,"top_k":20}',
    "--tensor-parallel-size", "1",
    "--pipeline-parallel-size", "1",
    "--hf-config-path", "/opt/tavu52-brisk/config-320k",
    "--max-model-len", "320000",
    "--gpu-memory-utilization", "0.30",
    "--max-num-batched-tokens", "8704",
    "--max-num-seqs", "8",
    "--kv-cache-memory-bytes", "13743895347",
    "--block-size", "1600",
    "--no-enable-prefix-caching",
    "--mamba-ssm-cache-dtype", "bfloat16",
    "--speculative-config",
    '{"method":"mtp","model":"/opt/tavu52-brisk/model-320k","num_speculative_tokens":16,'
    '"index_share_for_mtp_iteration":true}',
    "--compilation-config",
    '{"mode":3,"cudagraph_mode":"FULL_DECODE_ONLY","cudagraph_num_of_warmups":1,'
    '"cudagraph_capture_sizes":[1,17],"cache_dir":"/root/.cache/vllm/torch_compile_cache/37c91725cc"}',
    "--no-enable-flashinfer-autotune",
    "--moe-backend", "auto",
]
ENV_DEFAULTS = {
    "TRANSFORMERS_OFFLINE": "1",
    "HF_HUB_OFFLINE": "1",
    "XDG_CACHE_HOME": "/root/.cache",
    "TRITON_CACHE_DIR": "/root/.triton",
    "FLASHINFER_DISABLE_VERSION_CHECK": "1",
    "VLLM_PLE_MMAP": "1",
    "VLLM_PLE_MMAP_CHUNK": "2048",
    "VLLM_PLE_MMAP_PINNED": "1",
    "VLLM_PLE_MMAP_PREWARM": "0",
    "VLLM_PLE_MMAP_WORKERS": "32",
    "VLLM_PLE_FP8_SHARDS": "1",
    "VLLM_TAVU4_DISABLE_COOP_TOPK": "1",
    "VLLM_TAVU4_LMHEAD_FP4": "1",
    "VLLM_TAVU4_LMHEAD_FP8": "1",
    "VLLM_SKIP_MEMORY_PROFILE": "1",
    "VLLM_USE_BREAKABLE_CUDAGRAPH": "1",
    "VLLM_FLASHINFER_MOE_WORKSPACE_MAX_TOKENS": "8192",
    "VLLM_USE_FLASHINFER_MOE_FP4": "0",
    "VLLM_ENABLE_V1_MULTIPROCESSING": "1",
    "VLLM_ALLOW_LONG_MAX_MODEL_LEN": "1",
    "VLLM_ENGINE_READY_TIMEOUT_S": "1800",
    "VLLM_CONFIGURE_LOGGING": "1",
    "VLLM_LOGGING_LEVEL": "INFO",
    "NCCL_IB_DISABLE": "1",
    "NCCL_NET": "Socket",
    "NCCL_CUMEM_ENABLE": "0",
    "NCCL_IGNORE_CPU_AFFINITY": "1",
    "MAX_JOBS": "2",
}

# Shared by both stand-ins. Each appends its name to one end report as its last
# act, so the report's first line is the child that ended first, whatever the
# entrypoint makes of it. Every wait is bounded, so a stand-in never hangs a run.
STAND_IN_PRELUDE = r"""#!/bin/bash
rec=/opt/rec
end_as() {
  echo "$1" >>"$rec/ends"
  exit "$2"
}
# Polls a condition every 20 ms for at most 60 s.
wait_until() {
  local i
  for ((i = 0; i < 3000; i++)); do
    "$@" && return 0
    sleep 0.02
  done
  return 1
}
has_ended() {
  grep -qx "$1" "$rec/ends" 2>/dev/null
}
"""

FAKE_VLLM = STAND_IN_PRELUDE + r"""
on_term() {
  echo TERM >>"$rec/vllm.term"
  if [[ ${FAKE_VLLM_TERM:-} == after-warmup ]]; then
    wait_until has_ended warmup
  fi
  end_as vllm 143
}
trap on_term TERM
printf '%s\n' "$@" >"$rec/vllm.args"
env -0 >"$rec/vllm.env"
echo "$$" >"$rec/vllm.pid"
touch "$rec/vllm.started"
case ${FAKE_VLLM_MODE:-exit} in
  exit) end_as vllm "${FAKE_VLLM_STATUS:-0}" ;;
  exit-once-warmup-runs)
    wait_until test -e "$rec/warmup.started"
    end_as vllm "${FAKE_VLLM_STATUS:-0}" ;;
  until-term)
    wait_until false
    end_as vllm 124 ;;
  after-text)
    wait_until grep -qF -- "$FAKE_VLLM_WAIT_TEXT" "$FAKE_VLLM_WAIT_FILE"
    end_as vllm "${FAKE_VLLM_STATUS:-0}" ;;
esac
"""

FAKE_PYTHON = STAND_IN_PRELUDE + r"""
case $(basename "$1") in
  prepare-320k-view.py)
    printf '%s\n' "$@" >"$rec/view.args"
    env -0 >"$rec/view.env"
    echo '{"context": 320000, "stand_in": true}' ;;
  startup-warmup.py)
    on_term() {
      echo TERM >>"$rec/warmup.term"
      if [[ ${FAKE_WARMUP_TERM:-} == after-server ]]; then
        wait_until has_ended vllm
      fi
      end_as warmup 143
    }
    trap on_term TERM
    printf '%s\n' "$@" >"$rec/warmup.args"
    touch "$rec/warmup.started"
    # The server's TERM trap is in place before the warm-up may end.
    wait_until test -e "$rec/vllm.started"
    case ${FAKE_WARMUP_MODE:-exit} in
      exit) end_as warmup "${FAKE_WARMUP_STATUS:-0}" ;;
      until-term)
        wait_until false
        end_as warmup 124 ;;
    esac ;;
  *) echo "unexpected script: $1" >&2; exit 99 ;;
esac
"""

# Runs inside the new mount namespace: $1 is the fake image folder, the rest are the
# entrypoint's arguments. /tmp goes last since the fake image itself may live there.
NAMESPACE_SCRIPT = r"""
set -e
mount --bind "$1/opt" /opt
mount --bind "$1/root" /root
mount --bind "$1/tmp" /tmp
shift
exec /opt/tavu52-brisk/runtime/tavu-entrypoint.sh "$@"
"""


def namespaces_available():
    if os.geteuid() != 0:
        return False, "needs root for mount namespaces and bind mounts"
    if shutil.which("unshare") is None:
        return False, "needs unshare from util-linux"
    probe = subprocess.run(
        ["unshare", "--mount", "sh", "-c", "mount -t tmpfs none /mnt 2>/dev/null || mount -t tmpfs none /opt"],
        capture_output=True,
    )
    if probe.returncode != 0:
        return False, "private mount namespaces are not permitted here: " + probe.stderr.decode().strip()
    return True, ""


AVAILABLE, UNAVAILABLE_REASON = namespaces_available()


def tree(folder):
    """Relative path -> bytes for every file below a folder (links as link targets)."""
    folder = Path(folder)
    result = {}
    for path in sorted(folder.rglob("*")):
        relative = str(path.relative_to(folder))
        if path.is_symlink():
            result[relative] = "-> " + os.readlink(path)
        elif path.is_file():
            result[relative] = path.read_bytes()
    return result


class Run:
    def __init__(self, returncode, stdout, stderr, rec):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.rec = rec

    def lines(self):
        return [line for line in self.stdout.splitlines() if line.startswith("[tavu-entrypoint]")]

    def record(self, name):
        path = self.rec / name
        return path.read_text() if path.exists() else None

    def args(self, name):
        text = self.record(name + ".args")
        return None if text is None else text.splitlines()

    def env(self, name):
        raw = (self.rec / (name + ".env")).read_bytes()
        return dict(item.split(b"=", 1) for item in raw.split(b"\0") if item)

    def env_text(self, name):
        return {k.decode(): v.decode() for k, v in self.env(name).items()}


@unittest.skipUnless(AVAILABLE, UNAVAILABLE_REASON)
class EntrypointTest(unittest.TestCase):
    def setUp(self):
        tmp = TempDir()
        self.addCleanup(tmp.cleanup)
        self.base = tmp.path
        self.opt = self.base / "opt"
        self.brisk = self.opt / "tavu52-brisk"
        self.site = self.opt / "venv/lib/python3.12/site-packages"
        self.rec = self.opt / "rec"
        self.live_root = self.base / "root"
        self.live_tmp = self.base / "tmp"
        self.build_image()

    # --- fake runtime image -------------------------------------------------------------

    def write(self, relative, content, mode=None):
        path = self.base / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        if mode is not None:
            path.chmod(mode)
        return path

    def build_image(self):
        for folder in (self.rec, self.live_root, self.live_tmp, self.site, self.brisk / "live-site-packages"):
            folder.mkdir(parents=True, exist_ok=True)
        runtime = self.brisk / "runtime"
        runtime.mkdir(parents=True)
        for name in LAUNCH_FILES:
            shutil.copy(launch_file(name), runtime / name)
            (runtime / name).chmod(0o755)
        self.write("opt/venv/bin/vllm", FAKE_VLLM, 0o755)
        self.write("opt/venv/bin/python3", FAKE_PYTHON, 0o755)

        self.write("opt/venv/lib/python3.12/site-packages/humming_kernels-0.1.12.dist-info/METADATA", "old")
        self.write("opt/venv/lib/python3.12/site-packages/other_package/__init__.py", "")

        native = "opt/tavu52-brisk/humming-package/_native/aarch64/"
        self.write("opt/tavu52-brisk/humming-package/__init__.py", "")
        self.write(native + "manifest.json", '{"version": "0.1.13"}\n')
        for artifact in ("libhumming_launcher.so", "libcubinpatch.so", "nvrtc_compile"):
            self.write(native + artifact, artifact)
        self.write("opt/tavu52-brisk/humming-package-dist-info/METADATA", "Name: humming-kernels\nVersion: 0.1.13\n")

        self.write("opt/tavu52-brisk/humming-cache/.tavu52-humming-cache-version", "humming-sm110-v1\n")
        self.write("opt/tavu52-brisk/humming-cache/kernels/gemm.cubin", "seed gemm")

        self.write("opt/tavu52-brisk/flashinfer-0.6.18/flashinfer/__init__.py", "__version__ = '0.6.18'\n")
        self.write("opt/tavu52-brisk/flashinfer-0.6.18/csrc/sampling.cu", "// kernel source\n")

        self.write("opt/tavu52-brisk/flashinfer-cache/.tavu52-cache-version", "flashinfer-sm110-v1\r\n")
        self.write("opt/tavu52-brisk/flashinfer-cache/0.6.18/110a/generated/dispatch.inc", "seed dispatch")
        for module in AOT_MODULES:
            self.write(f"opt/tavu52-brisk/flashinfer-cache/0.6.18/110a/cached_ops/{module}/{module}.so",
                       f"library {module}")

        self.write("opt/tavu52-brisk/triton-cache/.tavu52-triton-cache-version", "triton-sm110-v1\n")
        self.write("opt/tavu52-brisk/triton-cache/cache/ab12/kernel.json", "seed triton")
        self.write_checksums()

    def write_checksums(self):
        """The shipped list with the digests of the stand-in libraries."""
        lines = []
        for line in launch_file("flashinfer-aot.sha256").read_text().splitlines():
            path = line.split("  ", 1)[1]
            digest = hashlib.sha256((self.base / path.lstrip("/")).read_bytes()).hexdigest()
            lines.append(f"{digest}  {path}\n")
        (self.brisk / "runtime/flashinfer-aot.sha256").write_text("".join(lines))

    def host(self, container_path):
        """Where a container path of the fake image lies on the host."""
        return self.base / container_path.lstrip("/")

    # --- running ----------------------------------------------------------------------------

    def start(self, *args, **env):
        for entry in self.rec.iterdir():
            entry.unlink()
        environment = child_env(**{"TAVU_STARTUP_WARMUP": "0"} | env)
        self.stdout_path = self.rec / "stdout.log"
        self.stderr_path = self.rec / "stderr.log"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            process = subprocess.Popen(
                ["unshare", "--mount", "bash", "-c", NAMESPACE_SCRIPT, "namespace", str(self.base), *args],
                stdout=out,
                stderr=err,
                env=environment,
                start_new_session=True,
            )
        self.addCleanup(self.stop_group, process)
        return process

    def stop_group(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def finish(self, process):
        try:
            returncode = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.stop_group(process)
            self.fail("the entrypoint did not end")
        return Run(returncode, self.stdout_path.read_text(), self.stderr_path.read_text(), self.rec)

    def run_entrypoint(self, *args, **env):
        return self.finish(self.start(*args, **env))

    def wait_for_files(self, *names):
        deadline = time.monotonic() + 30
        while not all((self.rec / name).exists() for name in names):
            if time.monotonic() > deadline:
                self.fail(f"{names} did not appear")
            time.sleep(0.02)

    def assert_started(self, run):
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIsNotNone(run.args("vllm"), run.stderr)

    # --- first start ---------------------------------------------------------------------------

    def test_first_start_prepares_image_and_execs_server(self):
        process = self.start()
        run = self.finish(process)
        self.assert_started(run)
        # The shell is replaced by the image's launcher.
        self.assertEqual(int(run.record("vllm.pid")), process.pid)
        self.assertEqual(run.args("vllm"), ["serve", *DEFAULT_SERVER_ARGS])
        self.assertEqual(
            run.lines(),
            [
                "[tavu-entrypoint] installing verified Humming 0.1.13 native package",
                "[tavu-entrypoint] Humming native package ready: 0.1.13",
                "[tavu-entrypoint] seeding verified Humming SM110 cache",
                "[tavu-entrypoint] Humming cache ready: humming-sm110-v1",
                "[tavu-entrypoint] materializing FlashInfer source at the measured /tmp path",
                "[tavu-entrypoint] seeding verified FlashInfer SM110 cache",
                "[tavu-entrypoint] FlashInfer SM110 cache ready: flashinfer-sm110-v1",
                "[tavu-entrypoint] verified FlashInfer SM110 AOT libraries ready",
                "[tavu-entrypoint] seeding verified Triton SM110 cache",
                "[tavu-entrypoint] Triton cache ready: triton-sm110-v1",
                "[tavu-entrypoint] starting Tavu5.2 Brisk: context=320000 mtp=16 index_share=on kv=12GiB "
                "batch=8704 workspace=8192 graph=FULL_DECODE_ONLY",
            ],
        )
        for module in AOT_MODULES:
            self.assertIn(f"{AOT_PREFIX}{module}/{module}.so: OK", run.stdout)

        # Humming package installed from the seed; stale metadata gone, other packages kept.
        self.assertEqual(tree(self.site / "humming"), tree(self.brisk / "humming-package"))
        self.assertEqual(
            tree(self.site / "humming_kernels-0.1.13.dist-info"), tree(self.brisk / "humming-package-dist-info")
        )
        self.assertFalse((self.site / "humming_kernels-0.1.12.dist-info").exists())
        self.assertTrue((self.site / "other_package/__init__.py").exists())

        # Live caches hold the seeds.
        self.assertEqual(tree(self.live_root / ".humming"), tree(self.brisk / "humming-cache"))
        self.assertEqual(tree(self.live_root / ".cache/flashinfer"), tree(self.brisk / "flashinfer-cache"))
        self.assertEqual(tree(self.live_root / ".triton"), tree(self.brisk / "triton-cache"))

        # FlashInfer sources copied to /tmp, with links to the verified libraries.
        source = self.live_tmp / "flashinfer-0.6.18"
        self.assertFalse(source.is_symlink())
        self.assertEqual((source / "flashinfer/__init__.py").read_text(), "__version__ = '0.6.18'\n")
        self.assertTrue((source / "csrc/sampling.cu").exists())
        for module in AOT_MODULES:
            link = source / f"flashinfer/data/aot/{module}/{module}.so"
            self.assertTrue(link.is_symlink(), module)
            self.assertEqual(os.readlink(link), f"{AOT_PREFIX}{module}/{module}.so")

        # The view is built for 320000 from /model, its summary kept in /tmp.
        self.assertEqual(
            run.args("view"),
            [f"{BRISK}/runtime/prepare-320k-view.py", "--model", "/model", "--root", BRISK, "--context", "320000"],
        )
        self.assertEqual(
            (self.live_tmp / "tavu52-brisk-view.json").read_text(), '{"context": 320000, "stand_in": true}\n'
        )

    def test_environment_handed_to_the_server(self):
        run = self.run_entrypoint()
        self.assert_started(run)
        env = run.env_text("vllm")
        for key, value in ENV_DEFAULTS.items():
            self.assertEqual(env.get(key), value, key)
        self.assertEqual(env["PYTHONPATH"], BASE_PYTHONPATH)
        view_env = run.env_text("view")
        self.assertEqual(view_env["PYTHONPATH"], BASE_PYTHONPATH)
        # The stack's log lines would land in the view summary otherwise.
        self.assertEqual(view_env["VLLM_CONFIGURE_LOGGING"], "0")

        preset = {
            "VLLM_LOGGING_LEVEL": "DEBUG",
            "NCCL_NET": "IB",
            "VLLM_TAVU4_LMHEAD_FP4": "0",
            "XDG_CACHE_HOME": "/root/xdg",
            "TRITON_CACHE_DIR": "/root/triton-live",
            "PYTHONPATH": "/srv/extra:/srv/more",
        }
        run = self.run_entrypoint(**preset)
        self.assert_started(run)
        env = run.env_text("vllm")
        for key in ("VLLM_LOGGING_LEVEL", "NCCL_NET", "VLLM_TAVU4_LMHEAD_FP4", "XDG_CACHE_HOME", "TRITON_CACHE_DIR"):
            self.assertEqual(env[key], preset[key], key)
        self.assertEqual(env["PYTHONPATH"], BASE_PYTHONPATH + ":/srv/extra:/srv/more")
        # The caches follow the given locations.
        self.assertEqual(tree(self.live_root / "xdg/flashinfer"), tree(self.brisk / "flashinfer-cache"))
        self.assertEqual(tree(self.live_root / "triton-live"), tree(self.brisk / "triton-cache"))

    def test_start_line_values(self):
        speculative = '{"method": "mtp", "num_speculative_tokens": 4, "index_share_for_mtp_iteration": false}'
        cases = (
            (
                "served context below the view",
                ["/model", "--max-model-len", "128000", "--max-num-batched-tokens", "4096"],
                {"VLLM_FLASHINFER_MOE_WORKSPACE_MAX_TOKENS": ""},
                "context=128000 mtp=0 index_share=off kv=12GiB batch=4096 workspace=4096 graph=unknown",
            ),
            (
                "configs with blanks",
                ["/model", "--speculative-config", speculative, "--compilation-config", '{"cudagraph_mode": "PIECEWISE"}',
                 "--kv-cache-memory-bytes", "34359738368"],
                {"VLLM_FLASHINFER_MOE_WORKSPACE_MAX_TOKENS": "8704"},
                "context=320000 mtp=4 index_share=off kv=32GiB batch=8704 workspace=8704 graph=PIECEWISE",
            ),
            (
                "byte count with a leading zero",
                ["/model", "--kv-cache-memory-bytes", "010737418240"],
                {},
                "context=320000 mtp=0 index_share=off kv=10GiB batch=8704 workspace=8192 graph=unknown",
            ),
            (
                "byte count that is not a number",
                ["/model", "--kv-cache-memory-bytes", "a[$(touch /opt/rec/evaluated)]"],
                {},
                "context=320000 mtp=0 index_share=off kv=unknownGiB batch=8704 workspace=8192 graph=unknown",
            ),
            (
                "option repeated",
                ["/model", "--max-model-len", "200000", "--max-model-len", "250000"],
                {},
                "context=250000 mtp=0 index_share=off kv=12GiB batch=8704 workspace=8192 graph=unknown",
            ),
        )
        for name, args, env, values in cases:
            with self.subTest(name):
                run = self.run_entrypoint(*args, **env)
                self.assert_started(run)
                self.assertEqual(run.lines()[-1], "[tavu-entrypoint] starting Tavu5.2 Brisk: " + values)
                self.assertEqual(run.args("vllm"), ["serve", *args])
                self.assertEqual(run.args("view")[-2:], ["--context", "320000"])
                self.assertIsNone(run.record("evaluated"))

    # --- restarts ---------------------------------------------------------------------------------

    def test_restart_keeps_matching_caches(self):
        self.assert_started(self.run_entrypoint())
        live_files = (
            self.live_root / ".humming/kernels/gemm.cubin",
            self.live_root / ".cache/flashinfer/0.6.18/110a/generated/dispatch.inc",
            self.live_root / ".triton/cache/ab12/kernel.json",
            self.site / "humming/local-note.txt",
        )
        for path in live_files:
            path.write_text("changed in the live copy")

        run = self.run_entrypoint()
        self.assert_started(run)
        self.assertFalse([line for line in run.lines() if "seeding" in line or "installing" in line], run.lines())
        for path in live_files:
            self.assertEqual(path.read_text(), "changed in the live copy", path)

    def test_one_changed_marker_byte_reseeds(self):
        self.assert_started(self.run_entrypoint())
        caches = (
            ("humming-cache", ".tavu52-humming-cache-version", self.live_root / ".humming",
             "kernels/gemm.cubin", "Humming SM110 cache", "Humming cache ready"),
            ("flashinfer-cache", ".tavu52-cache-version", self.live_root / ".cache/flashinfer",
             "0.6.18/110a/generated/dispatch.inc", "FlashInfer SM110 cache", "FlashInfer SM110 cache ready"),
            ("triton-cache", ".tavu52-triton-cache-version", self.live_root / ".triton",
             "cache/ab12/kernel.json", "Triton SM110 cache", "Triton cache ready"),
        )
        for seed, marker, live, sample, seeding, ready in caches:
            with self.subTest(seed):
                seed_marker = self.brisk / seed / marker
                text = seed_marker.read_bytes()
                seed_marker.write_bytes(text.replace(b"v1", b"v2"))
                (live / sample).write_text("stale")

                run = self.run_entrypoint()
                self.assert_started(run)
                self.assertIn(f"[tavu-entrypoint] seeding verified {seeding}", run.lines())
                self.assertIn(f"[tavu-entrypoint] {ready}: " + text.decode().strip().replace("v1", "v2"),
                              run.lines())
                self.assertEqual(tree(live), tree(self.brisk / seed))
                self.assertEqual([line for line in run.lines() if "seeding" in line],
                                 [f"[tavu-entrypoint] seeding verified {seeding}"])

    def test_triton_cache_without_cache_folder_is_reseeded(self):
        self.assert_started(self.run_entrypoint())
        shutil.rmtree(self.live_root / ".triton/cache")
        run = self.run_entrypoint()
        self.assert_started(run)
        self.assertIn("[tavu-entrypoint] seeding verified Triton SM110 cache", run.lines())
        self.assertEqual(tree(self.live_root / ".triton"), tree(self.brisk / "triton-cache"))

    def test_humming_package_reinstall_triggers(self):
        self.assert_started(self.run_entrypoint())
        manifest = self.site / "humming/_native/aarch64/manifest.json"
        cases = (
            ("manifest differs", lambda: manifest.write_text('{"version": "0.1.12"}\n')),
            ("manifest missing", manifest.unlink),
            ("metadata missing", (self.site / "humming_kernels-0.1.13.dist-info/METADATA").unlink),
        )
        for name, damage in cases:
            with self.subTest(name):
                (self.site / "humming/local-note.txt").write_text("left by an earlier install")
                damage()
                run = self.run_entrypoint()
                self.assert_started(run)
                self.assertIn("[tavu-entrypoint] installing verified Humming 0.1.13 native package", run.lines())
                self.assertEqual(tree(self.site / "humming"), tree(self.brisk / "humming-package"))
                self.assertTrue((self.site / "humming_kernels-0.1.13.dist-info/METADATA").exists())

    # --- FlashInfer sources and prebuilt kernels ----------------------------------------------------

    def test_linked_flashinfer_source_becomes_a_real_copy(self):
        source = self.live_tmp / "flashinfer-0.6.18"
        source.symlink_to(f"{BRISK}/flashinfer-0.6.18")
        run = self.run_entrypoint()
        self.assert_started(run)
        self.assertIn("[tavu-entrypoint] materializing FlashInfer source at the measured /tmp path", run.lines())
        self.assertFalse(source.is_symlink())
        self.assertTrue(source.is_dir())
        self.assertEqual((source / "flashinfer/__init__.py").read_text(), "__version__ = '0.6.18'\n")
        self.assertTrue((source / "flashinfer/data/aot/sampling/sampling.so").is_symlink())
        # The links went into the copy, not into the image's fallback.
        self.assertFalse((self.brisk / "flashinfer-0.6.18/flashinfer/data").exists())

    def test_interrupted_flashinfer_copy_is_redone(self):
        source = self.live_tmp / "flashinfer-0.6.18"
        (source / "flashinfer.partial").mkdir(parents=True)
        (source / "flashinfer.partial/half-copied.py").write_text("")
        (source / "csrc").mkdir()
        run = self.run_entrypoint()
        self.assert_started(run)
        self.assertIn("[tavu-entrypoint] materializing FlashInfer source at the measured /tmp path", run.lines())
        self.assertFalse((source / "flashinfer.partial").exists())
        self.assertEqual((source / "flashinfer/__init__.py").read_text(), "__version__ = '0.6.18'\n")
        self.assertFalse((source / "flashinfer/half-copied.py").exists())
        self.assertEqual((source / "csrc/sampling.cu").read_text(), "// kernel source\n")

    def test_present_flashinfer_source_is_kept_and_links_replaced(self):
        source = self.live_tmp / "flashinfer-0.6.18"
        (source / "flashinfer/data/aot/sampling").mkdir(parents=True)
        (source / "flashinfer/local-build.txt").write_text("measured build")
        (source / "flashinfer/data/aot/sampling/sampling.so").symlink_to("/elsewhere/sampling.so")
        run = self.run_entrypoint()
        self.assert_started(run)
        self.assertNotIn("materializing", run.stdout)
        self.assertEqual((source / "flashinfer/local-build.txt").read_text(), "measured build")
        self.assertFalse((source / "flashinfer/__init__.py").exists())
        self.assertEqual(
            os.readlink(source / "flashinfer/data/aot/sampling/sampling.so"), f"{AOT_PREFIX}sampling/sampling.so"
        )

    def test_checksum_mismatch_stops_before_the_server(self):
        library = self.brisk / "flashinfer-cache/0.6.18/110a/cached_ops/sampling/sampling.so"
        for name, damage in (
            ("one byte changed", lambda: library.write_bytes(b"library samplinG")),
            ("library missing", library.unlink),
        ):
            with self.subTest(name):
                damage()
                run = self.run_entrypoint()
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(f"{AOT_PREFIX}sampling/sampling.so: FAILED", run.stdout)
                self.assertNotIn("AOT libraries ready", run.stdout)
                self.assertIsNone(run.args("vllm"))
                self.assertIsNone(run.args("view"))

    def test_flashinfer_cache_seed_is_optional(self):
        (self.brisk / "flashinfer-cache/.tavu52-cache-version").unlink()
        run = self.run_entrypoint()
        self.assert_started(run)
        self.assertFalse([line for line in run.lines() if "FlashInfer SM110 cache" in line])
        self.assertFalse((self.live_root / ".cache/flashinfer").exists())

    # --- refusals -------------------------------------------------------------------------------------

    def test_expected_modes(self):
        for mode in ("turbo", "", "Custom"):
            with self.subTest(mode):
                run = self.run_entrypoint(TAVU_EXPECTED_MODE=mode)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr, f"[tavu-entrypoint] unsupported expected mode: {mode}\n")
                self.assertIsNone(run.args("vllm"))
                self.assertFalse((self.site / "humming").exists())
        for mode in ("single-stream", "multi-concurrency", "custom"):
            with self.subTest(mode):
                self.assert_started(self.run_entrypoint(TAVU_EXPECTED_MODE=mode))

    def test_missing_seeds(self):
        cases = (
            ("humming-package/_native/aarch64/manifest.json", "verified Humming 0.1.13 seed is missing"),
            ("humming-package-dist-info/METADATA", "verified Humming 0.1.13 seed is missing"),
            ("humming-package/_native/aarch64/libcubinpatch.so", "Humming native artifact is missing: libcubinpatch.so"),
            ("humming-package/_native/aarch64/nvrtc_compile", "Humming native artifact is missing: nvrtc_compile"),
            ("humming-cache/.tavu52-humming-cache-version", "verified Humming cache seed is missing"),
            ("flashinfer-0.6.18/flashinfer", "FlashInfer 0.6.18 overlay is missing"),
            ("triton-cache/.tavu52-triton-cache-version", "verified Triton SM110 cache seed is missing"),
            ("triton-cache/cache", "verified Triton SM110 cache seed is missing"),
        )
        for relative, message in cases:
            with self.subTest(relative):
                shutil.rmtree(self.base, ignore_errors=True)
                self.base.mkdir()
                self.build_image()
                target = self.brisk / relative
                if target.is_dir():
                    shutil.rmtree(target)
                else:
                    target.unlink()
                run = self.run_entrypoint()
                self.assertEqual(run.returncode, 2, run.stdout)
                self.assertEqual(run.stderr, f"[tavu-entrypoint] {message}\n")
                self.assertIsNone(run.args("vllm"))

    # --- server under the entrypoint's own warm-up ---------------------------------------------------

    def warm_env(self, **env):
        return {"TAVU_STARTUP_WARMUP": "1"} | env

    def test_warmup_passes_then_server_status_is_returned(self):
        for status in ("0", "3"):
            with self.subTest(server_status=status):
                run = self.run_entrypoint(
                    "/model", "--served-model-name", "custom-name", "--port", "9123",
                    **self.warm_env(
                        TAVU_API_PORT="9123",
                        TAVU_STARTUP_WARMUP_DECODE_TOKENS="7",
                        TAVU_STARTUP_WARMUP_PREFILL_TARGETS="10,20",
                        FAKE_VLLM_MODE="after-text",
                        FAKE_VLLM_WAIT_FILE="/opt/rec/stdout.log",
                        FAKE_VLLM_WAIT_TEXT="[tavu-entrypoint] startup warmup passed",
                        FAKE_VLLM_STATUS=status,
                    ),
                )
                self.assertEqual(run.returncode, int(status), run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.args("vllm"), ["serve", "/model", "--served-model-name", "custom-name",
                                                    "--port", "9123"])
                self.assertEqual(
                    run.args("warmup"),
                    [f"{BRISK}/runtime/startup-warmup.py", "--base-url", "http://127.0.0.1:9123",
                     "--model", "custom-name", "--decode-tokens", "7", "--prefill-targets", "10,20"],
                )
                self.assertIsNone(run.record("vllm.term"))
                self.assertFalse((self.live_tmp / "tavu-startup-ready").exists())

    def test_server_exit_during_warmup(self):
        for status, expected in (("5", 5), ("0", 1)):
            with self.subTest(server_status=status):
                run = self.run_entrypoint(
                    **self.warm_env(FAKE_VLLM_MODE="exit-once-warmup-runs", FAKE_VLLM_STATUS=status,
                                    FAKE_WARMUP_MODE="until-term")
                )
                self.assertEqual(run.returncode, expected)
                self.assertEqual(
                    run.stderr,
                    f"[tavu-entrypoint] vLLM exited before startup warmup completed (status={status})\n",
                )
                self.assertTrue(run.record("warmup.term").startswith("TERM\n"))

    def test_required_warmup_failure_stops_the_server(self):
        run = self.run_entrypoint(**self.warm_env(FAKE_VLLM_MODE="until-term", FAKE_WARMUP_STATUS="4"))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "[tavu-entrypoint] startup warmup failed; service will remain available\n")
        self.assertTrue(run.record("vllm.term").startswith("TERM\n"))
        # Without arguments the warm-up addresses the default port and served name.
        self.assertEqual(
            run.args("warmup"),
            [f"{BRISK}/runtime/startup-warmup.py", "--base-url", "http://127.0.0.1:8005",
             "--model", "tavu-5.2-brisk", "--decode-tokens", "32", "--prefill-targets", "1145,4521,18041"],
        )

    def test_optional_warmup_failure_keeps_the_server(self):
        run = self.run_entrypoint(
            **self.warm_env(
                TAVU_STARTUP_WARMUP_REQUIRED="0",
                FAKE_WARMUP_STATUS="4",
                FAKE_VLLM_MODE="after-text",
                FAKE_VLLM_WAIT_FILE="/opt/rec/stderr.log",
                FAKE_VLLM_WAIT_TEXT="startup warmup failed; service will remain available",
                FAKE_VLLM_STATUS="0",
            )
        )
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "[tavu-entrypoint] startup warmup failed; service will remain available\n")
        self.assertIsNone(run.record("vllm.term"))

    def stop_during_warmup(self, signum, **env):
        process = self.start(**self.warm_env(FAKE_VLLM_MODE="until-term", FAKE_WARMUP_MODE="until-term", **env))
        self.wait_for_files("vllm.started", "warmup.started")
        os.kill(process.pid, signum)
        run = self.finish(process)
        self.assertTrue(run.record("vllm.term").startswith("TERM\n"))
        self.assertTrue(run.record("warmup.term").startswith("TERM\n"))
        return run

    def test_stop_signal_is_forwarded_whichever_child_ends_first(self):
        # Both children get TERM; the server's status is the outcome, whichever
        # of them ends first (the end report tells which one did).
        cases = (
            (signal.SIGTERM, "vllm", {"FAKE_WARMUP_TERM": "after-server"}),
            (signal.SIGINT, "vllm", {"FAKE_WARMUP_TERM": "after-server"}),
            (signal.SIGHUP, "vllm", {"FAKE_WARMUP_TERM": "after-server"}),
            (signal.SIGTERM, "warmup", {"FAKE_VLLM_TERM": "after-warmup"}),
        )
        for signum, first, env in cases:
            with self.subTest(signal=signum.name, first=first):
                run = self.stop_during_warmup(signum, **env)
                self.assertEqual(run.record("ends").splitlines()[0], first)
                self.assertEqual(run.returncode, 143)
                self.assertEqual(run.stderr, "[tavu-entrypoint] stopped during startup warmup (status=143)\n")


class ChecksumListTest(unittest.TestCase):
    def test_shipped_list_format(self):
        raw = launch_file("flashinfer-aot.sha256").read_bytes()
        self.assertEqual(len(raw), 942)
        self.assertTrue(raw.endswith(b"\n"))
        lines = raw.decode("ascii").splitlines()
        self.assertEqual(len(lines), 6)
        for line, module in zip(lines, AOT_MODULES):
            digest, path = line.split("  ")
            self.assertRegex(digest, r"^[0-9a-f]{64}$")
            self.assertEqual(path, f"{AOT_PREFIX}{module}/{module}.so")


class ScriptLintTest(unittest.TestCase):
    def test_entrypoint_syntax(self):
        result = subprocess.run(["bash", "-n", str(ENTRYPOINT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    @unittest.skipIf(shutil.which("shellcheck") is None, "shellcheck is not installed")
    def test_entrypoint_shellcheck(self):
        result = subprocess.run(["shellcheck", str(ENTRYPOINT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_python_files_parse_for_3_11(self):
        import ast

        for name in LAUNCH_FILES:
            if name.endswith(".py"):
                with self.subTest(name):
                    ast.parse(launch_file(name).read_text(), name, feature_version=(3, 11))


if __name__ == "__main__":
    unittest.main()
