#!/usr/bin/env python3
"""Deployments whose host jobs stand still: how the service notices, restarts
and finally gives up on them.

    bench/stalls.py [--limit 10s] [--speed 100] [--service PATH] [--sim PATH]

Each scenario starts the simulated host bridge with `-stall STEP:40[:JOBS]`
(the first JOBS jobs of that kind stop moving at 40 % of their bytes) and the
service with `-stall-limit LIMIT`, both on free loopback ports with a
throw-away folder, asks for one deployment and follows it to its final
status. It then counts, from the simulator's request log, the jobs of that
kind the service started and cancelled, and asks the simulator for each
job's last status.

Scenarios and what the service should do:
  download:40     one stall: the job is cancelled and started again once,
                  the download goes on from the drive, the deployment succeeds
  load:40         the same for the image load
  download:40:3   three stalls: three jobs, each cancelled, and the step fails
                  with "准备模型失败: 主项目任务连续 3 次超过 <limit> 没有进展，已取消"

It measures and reports; the exit status is 0 whatever the deployments did,
and a last line says ALL SCENARIOS AS EXPECTED or FAILURES.
"""
import argparse
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from loopback_http import exchange, simulator_calls, start_pair, stop_all  # noqa: E402

USER = "stall"
POD = "R5K-0001"
FINAL = ("succeeded", "failed", "canceled", "stopped")
# A bound that only turns a hang into a reported failure.
FOLLOW_LIMIT_SECONDS = 600
# step -> (the creating endpoint, the cancel endpoint)
ENDPOINTS = {"download": ("artifact-prepare", "artifact-cancel"),
             "load": ("image-load", "image-load-cancel")}
SCENARIOS = (("download:40", "succeeded", 2), ("load:40", "succeeded", 2),
             ("download:40:3", "failed", 3))


def call(method, url, body=None):
    status, _, text = exchange(method, url, USER, body)
    return status, json.loads(text) if text.strip() else None


def run(args, stall, want_status, want_jobs):
    step = stall.split(":")[0]
    creating, cancelling = ENDPOINTS[step]
    folder = Path(tempfile.mkdtemp(prefix="stalls."))
    children = []
    try:
        sim_url, url, _ = start_pair(
            folder, children, args.sim, args.service,
            ("-speed", f"{args.speed:g}", "-stall", stall, "-log-requests"),
            ("-stall-limit", args.limit))
        began = time.monotonic()
        status, record = call("POST", f"{url}/api/v1/deployments",
                              {"serialNumber": POD, "mode": "single-stream"})
        if status != 202:
            return [f"{stall}: create answered {status}: {record}"], False
        item = f"{url}/api/v1/deployments/{record['id']}"
        while record["status"] not in FINAL and time.monotonic() - began < FOLLOW_LIMIT_SECONDS:
            time.sleep(0.3)
            record = call("GET", item)[1]
        seconds = time.monotonic() - began
        time.sleep(1)  # a cancel may still be on its way

        calls = simulator_calls(folder / "sim.log")
        started = sum(1 for c in calls if c["endpoint"] == creating and c["method"] == "POST")
        cancels = sorted({c["target"].split("/")[-2] for c in calls
                          if c["endpoint"] == cancelling})
        job_paths = sorted({c["target"].split("?")[0] for c in calls
                            if c["endpoint"] in ("artifact-status", "image-load-status")
                            and c["target"].split("/")[-1].startswith(
                                "prep-" if step == "download" else "load-")})
        ends = {path.rsplit("/", 1)[-1]: call("GET", sim_url + path)[1].get("status")
                for path in job_paths}
        notes = [line["message"] for line in record.get("logs", [])
                 if "没有进展" in line["message"]]
        lines = [f"{stall}: {record['status']} after {seconds:.1f} s, {started} {step} jobs "
                 f"started, cancelled {', '.join(cancels) or 'none'}; jobs ended {ends}"]
        if record.get("error"):
            lines.append(f"  error: {record['error']}")
        lines += [f"  log: {note}" for note in notes]
        expected_cancels = want_jobs - 1 if want_status == "succeeded" else want_jobs
        live = [job for job, end in ends.items() if end in ("queued", "running")]
        as_expected = (record["status"] == want_status and started == want_jobs
                       and len(cancels) == expected_cancels and not live)
        return lines, as_expected
    finally:
        stop_all(children)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", default="10s", help="the service's -stall-limit (default 10s)")
    parser.add_argument("--speed", type=float, default=100,
                        help="the simulator's -speed (default 100)")
    parser.add_argument("--service", default=str(ROOT / "build/tavu52-brisk-nbx"))
    parser.add_argument("--sim", default=str(ROOT / "build/tools/host-sim/tavu-host-sim"))
    args = parser.parse_args()
    failures = 0
    for stall, want_status, want_jobs in SCENARIOS:
        lines, as_expected = run(args, stall, want_status, want_jobs)
        print("\n".join(lines) + ("" if as_expected else "\n  NOT AS EXPECTED"), flush=True)
        failures += not as_expected
    print("ALL SCENARIOS AS EXPECTED" if not failures else f"FAILURES: {failures} scenarios")


if __name__ == "__main__":
    main()
