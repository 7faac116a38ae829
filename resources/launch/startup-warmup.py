#!/usr/bin/env python3
"""Warms up a freshly started model server before it is declared ready.

Waits for the OpenAI-style API, then sends one short decode request and one prefill
request per target prompt length, so that the shape-specialised kernels are compiled
before the first real request arrives instead of during it.
"""

import argparse
import json
import re
import sys
import time
import urllib.error
import urllib.request

PREFIX = "[tavu-startup-warmup] "
READY_POLL_SECONDS = 2.0
READY_REQUEST_TIMEOUT = 10.0
REQUEST_TIMEOUT = 3600.0
ERROR_DETAIL_BYTES = 4096
DECODE_PROMPT = "Return the integer 42 and nothing else."
SEED_TEXT = (
    "alpha benchmark database memory tensor latency throughput cache violet "
    "compiler network storage scheduler kernel matrix vector copper protocol"
)

# The server is addressed directly; a proxy from the environment must not sit in between.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class WarmupError(Exception):
    pass


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", default="http://127.0.0.1:8005")
    parser.add_argument("--model", required=True)
    parser.add_argument("--decode-tokens", type=int, default=32)
    parser.add_argument("--prefill-targets", default="1145,4521,18041")
    parser.add_argument("--ready-timeout", type=float, default=1800.0)
    return parser.parse_args(argv)


def parse_targets(text):
    """Comma-separated positive token counts; blanks and empty items are skipped."""
    targets = []
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        if not re.fullmatch(r"[0-9]+", item) or int(item) <= 0:
            raise WarmupError("warmup targets must be positive")
        targets.append(int(item))
    return targets


def send(base_url, method, path, body=None, timeout=REQUEST_TIMEOUT):
    """Sends one request; returns the status and the raw answer body."""
    data = None
    headers = {}
    if body is not None:
        data = json.dumps(body, separators=(",", ":")).encode("utf-8")
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(base_url + path, data=data, headers=headers, method=method)
    try:
        with _OPENER.open(req, timeout=timeout) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as exc:
        detail = exc.read(ERROR_DETAIL_BYTES).decode("utf-8", errors="replace")
        raise WarmupError(f"{method} {path} HTTP {exc.code}: {detail}") from None


def request(base_url, method, path, body=None, timeout=REQUEST_TIMEOUT):
    """Sends one request and decodes the JSON answer."""
    _, payload = send(base_url, method, path, body, timeout)
    return json.loads(payload)


def wait_until_ready(base_url, ready_timeout):
    deadline = time.monotonic() + ready_timeout
    last_error = "no answer yet"
    while True:
        try:
            status, _ = send(base_url, "GET", "/health", timeout=READY_REQUEST_TIMEOUT)
            if status != 200:
                raise WarmupError(f"GET /health answered {status}")
            models = request(base_url, "GET", "/v1/models", timeout=READY_REQUEST_TIMEOUT)
            if not isinstance(models, dict) or not models.get("data"):
                raise WarmupError(f"GET /v1/models listed no models: {models}")
            return
        except Exception as exc:  # the server is still starting; try again
            last_error = exc
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise WarmupError(f"Tavu API did not become ready: {last_error}")
        time.sleep(min(READY_POLL_SECONDS, remaining))


def warm_decode(base_url, model, decode_tokens):
    body = {
        "model": model,
        "messages": [{"role": "user", "content": DECODE_PROMPT}],
        "max_tokens": decode_tokens,
        "temperature": 0,
        "ignore_eos": True,
        "chat_template_kwargs": {"enable_thinking": False},
    }
    response = request(base_url, "POST", "/v1/chat/completions", body)
    if not isinstance(response, dict) or not response.get("choices"):
        raise WarmupError(f"decode warmup returned no choices: {response}")


def seed_tokens(base_url, model):
    response = request(base_url, "POST", "/tokenize", {"model": model, "prompt": SEED_TEXT})
    tokens = response.get("tokens") if isinstance(response, dict) else None
    if not isinstance(tokens, list) or not tokens:
        raise WarmupError(f"tokenize returned no tokens: {response}")
    return tokens


def warm_prefill(base_url, model, seed, target):
    prompt = [seed[i % len(seed)] for i in range(target)]
    body = {
        "model": model,
        "prompt": prompt,
        "max_tokens": 1,
        "temperature": 0,
        "ignore_eos": True,
    }
    response = request(base_url, "POST", "/v1/completions", body)
    if not isinstance(response, dict) or not response.get("choices"):
        raise WarmupError(f"prefill warmup returned no choices: {response}")


def run(args):
    if args.decode_tokens < 1:
        raise WarmupError("--decode-tokens must be positive")
    # Checked before any request, so a bad list does not wait out a full startup.
    targets = parse_targets(args.prefill_targets)
    base_url = args.base_url.rstrip("/")

    wait_until_ready(base_url, args.ready_timeout)
    warm_decode(base_url, args.model, args.decode_tokens)
    seed = seed_tokens(base_url, args.model)
    for target in targets:
        warm_prefill(base_url, args.model, seed, target)
        print(f"{PREFIX}prefill target complete: {target}", flush=True)
    joined = ",".join(str(t) for t in targets)
    print(f"{PREFIX}complete: decode={args.decode_tokens} prefill={joined}", flush=True)


def main(argv=None):
    args = parse_args(argv)
    try:
        run(args)
    except WarmupError as exc:
        print(f"{PREFIX}{exc}", file=sys.stderr, flush=True)
        return 1
    except Exception as exc:  # a broken answer or connection ends the warm-up the same way
        print(f"{PREFIX}{type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
