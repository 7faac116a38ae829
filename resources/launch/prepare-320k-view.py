#!/usr/bin/env python3
"""Builds the 320K-context view of the model checkpoint.

The checkpoint is trained for a native context of 262144 tokens. The view stretches it
with YaRN rope scaling: a rewritten config in <root>/config-320k and a folder
<root>/model-320k that links every checkpoint file and points its config.json at the
rewritten one. The model folder itself stays untouched. Prints one JSON summary line.
"""

import argparse
import copy
import json
import os
import shutil
import sys
from pathlib import Path

NATIVE_CONTEXT = 262144
DEFAULT_CONTEXT = 320000
INDEX_FILE = "model.safetensors.index.json"
CONFIG_FILE = "config.json"


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="/model")
    parser.add_argument("--root", default="/opt/tavu52-brisk")
    parser.add_argument("--context", type=int, default=DEFAULT_CONTEXT)
    return parser.parse_args(argv)


def build_config(model_config, context):
    text_config = model_config.get("text_config")
    if not isinstance(text_config, dict):
        raise SystemExit("model config has no text_config")
    native = text_config.get("max_position_embeddings")
    if native != NATIVE_CONTEXT:
        raise SystemExit(f"unexpected native context: {native}")
    if context < native:
        raise SystemExit(f"context must be at least {native}")
    rope = text_config.get("rope_parameters")
    if not isinstance(rope, dict):
        raise SystemExit("model config has no text rope_parameters")

    factor = context / NATIVE_CONTEXT
    config = copy.deepcopy(model_config)
    config["max_position_embeddings"] = context
    config["rope_parameters"] = copy.deepcopy(rope)

    yarn = {"mrope_interleaved": True}
    for key in ("mrope_section", "partial_rotary_factor", "rope_theta"):
        if key in rope:
            yarn[key] = copy.deepcopy(rope[key])
    yarn["rope_type"] = "yarn"
    yarn["factor"] = float(factor)
    yarn["original_max_position_embeddings"] = NATIVE_CONTEXT

    text = config["text_config"]
    text["max_position_embeddings"] = context
    text["rope_parameters"] = yarn
    return config, factor


def write_config(config, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(path.name + ".tmp")
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(config, out, indent=2, ensure_ascii=False)
        out.write("\n")
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)


def place_link(target, link):
    """Points link at target; an identical link stays, anything else is replaced."""
    target = str(target)
    if link.is_symlink():
        if os.readlink(link) == target:
            return
    elif link.is_dir():
        shutil.rmtree(link)
    temporary = link.with_name(link.name + ".tmp-link")
    if temporary.is_symlink() or temporary.exists():
        temporary.unlink()
    os.symlink(target, temporary)
    os.replace(temporary, link)


def build_view(model_dir, view_dir, config_path):
    view_dir.mkdir(parents=True, exist_ok=True)
    for entry in sorted(model_dir.iterdir(), key=lambda p: p.name):
        if entry.name == CONFIG_FILE or not entry.is_file():
            continue
        place_link(entry.resolve(), view_dir / entry.name)
    place_link(config_path.resolve(), view_dir / CONFIG_FILE)


def main(argv=None):
    args = parse_args(argv)
    model_dir = Path(args.model).resolve()
    root = Path(args.root).resolve()
    context = args.context

    if not model_dir.is_dir() or not (model_dir / INDEX_FILE).is_file():
        raise SystemExit(f"invalid model directory: {model_dir}")

    with open(model_dir / CONFIG_FILE, encoding="utf-8") as source:
        model_config = json.load(source)
    if not isinstance(model_config, dict):
        raise SystemExit("model config has no text_config")

    config, factor = build_config(model_config, context)
    config_path = root / "config-320k" / CONFIG_FILE
    write_config(config, config_path)

    view_dir = root / "model-320k"
    build_view(model_dir, view_dir, config_path)

    summary = {
        "model": str(model_dir),
        "config": str(config_path),
        "model_view": str(view_dir),
        "context": context,
        "yarn_factor": factor,
    }
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
