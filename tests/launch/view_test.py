"""The 320K view builder against a small fake checkpoint."""

import json
import os
import unittest
from pathlib import Path

from launch_helpers import TempDir, launch_file, run_python

SCRIPT = launch_file("prepare-320k-view.py")

TEXT_ROPE = {
    "rope_type": "default",
    "mrope_interleaved": True,
    "mrope_section": [11, 11, 10],
    "partial_rotary_factor": 0.25,
    "rope_theta": 10000000,
}


def model_config(**text_overrides):
    text = {
        "hidden_size": 2560,
        "max_position_embeddings": 262144,
        "rope_parameters": dict(TEXT_ROPE),
    }
    text.update(text_overrides)
    return {
        "architectures": ["Tavu4ForConditionalGeneration"],
        "model_type": "tavu4",
        "description": "Tävu – 模型",
        "text_config": text,
        "vision_config": {"depth": 4},
    }


class ViewBuilderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.addCleanup(self.tmp.cleanup)
        base = self.tmp.path
        self.model = base / "model"
        self.root = base / "root"
        self.blobs = base / "blobs"
        self.model.mkdir()
        self.blobs.mkdir()
        (self.model / "model.safetensors.index.json").write_text('{"weight_map": {}}')
        (self.model / "model-00001-of-00002.safetensors").write_bytes(b"shard-1")
        (self.model / "model-00002-of-00002.safetensors").write_bytes(b"shard-2")
        (self.model / "tokenizer.json").write_text("{}")
        (self.model / "assets").mkdir()
        (self.model / "assets" / "logo.png").write_bytes(b"png")
        # A checkpoint file that is itself a link into a blob store.
        (self.blobs / "generation-blob").write_text("{}")
        (self.model / "generation_config.json").symlink_to(self.blobs / "generation-blob")
        self.write_config(model_config())

    def write_config(self, config):
        (self.model / "config.json").write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")

    def build(self, *extra, context="320000"):
        args = ["--model", str(self.model), "--root", str(self.root)]
        if context is not None:
            args += ["--context", context]
        return run_python(SCRIPT, args + list(extra))

    def assert_built(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1, result.stdout)
        return json.loads(lines[0])

    def test_rewrites_config_for_yarn(self):
        summary = self.assert_built(self.build())
        config_path = self.root / "config-320k" / "config.json"
        self.assertEqual(
            summary,
            {
                "model": str(self.model),
                "config": str(config_path),
                "model_view": str(self.root / "model-320k"),
                "context": 320000,
                "yarn_factor": 1.220703125,
            },
        )

        raw = config_path.read_text(encoding="utf-8")
        config = json.loads(raw)
        expected = model_config()
        expected["max_position_embeddings"] = 320000
        expected["rope_parameters"] = TEXT_ROPE
        expected["text_config"]["max_position_embeddings"] = 320000
        expected["text_config"]["rope_parameters"] = {
            "mrope_interleaved": True,
            "mrope_section": [11, 11, 10],
            "partial_rotary_factor": 0.25,
            "rope_theta": 10000000,
            "rope_type": "yarn",
            "factor": 1.220703125,
            "original_max_position_embeddings": 262144,
        }
        self.assertEqual(config, expected)
        self.assertEqual(
            list(config["text_config"]["rope_parameters"]),
            list(expected["text_config"]["rope_parameters"]),
        )
        # Two-space indent, characters kept as they are, final newline.
        self.assertEqual(raw, json.dumps(expected, indent=2, ensure_ascii=False) + "\n")
        self.assertIn("Tävu – 模型", raw)
        self.assertFalse((self.root / "config-320k" / "config.json.tmp").exists())

    def test_yarn_factor_follows_context(self):
        for context, factor in (("262144", 1.0), ("524288", 2.0), ("320000", 1.220703125)):
            with self.subTest(context=context):
                summary = self.assert_built(self.build(context=context))
                self.assertEqual(summary["context"], int(context))
                self.assertEqual(summary["yarn_factor"], factor)
                config = json.loads((self.root / "config-320k" / "config.json").read_text())
                rope = config["text_config"]["rope_parameters"]
                self.assertEqual(rope["factor"], factor)
                self.assertIsInstance(rope["factor"], float)
                self.assertEqual(config["max_position_embeddings"], int(context))

    def test_default_context_is_320000(self):
        summary = self.assert_built(self.build(context=None))
        self.assertEqual(summary["context"], 320000)

    def test_view_links_every_checkpoint_file(self):
        self.assert_built(self.build())
        view = self.root / "model-320k"
        expected = {
            "config.json": (self.root / "config-320k" / "config.json").resolve(),
            "generation_config.json": (self.blobs / "generation-blob").resolve(),
            "model-00001-of-00002.safetensors": (self.model / "model-00001-of-00002.safetensors").resolve(),
            "model-00002-of-00002.safetensors": (self.model / "model-00002-of-00002.safetensors").resolve(),
            "model.safetensors.index.json": (self.model / "model.safetensors.index.json").resolve(),
            "tokenizer.json": (self.model / "tokenizer.json").resolve(),
        }
        self.assertEqual(sorted(p.name for p in view.iterdir()), sorted(expected))
        for name, target in expected.items():
            entry = view / name
            self.assertTrue(entry.is_symlink(), name)
            self.assertEqual(os.readlink(entry), str(target), name)
        # The model folder itself is left as it was.
        self.assertFalse((self.model / "config.json").is_symlink())

    def test_rebuild_keeps_identical_links_and_replaces_others(self):
        self.assert_built(self.build())
        view = self.root / "model-320k"
        kept = view / "model-00001-of-00002.safetensors"
        kept_inode = os.lstat(kept).st_ino

        stale_link = view / "model-00002-of-00002.safetensors"
        stale_link.unlink()
        stale_link.symlink_to(self.blobs / "generation-blob")
        plain_file = view / "tokenizer.json"
        plain_file.unlink()
        plain_file.write_text("a copy, not a link")
        directory = view / "model.safetensors.index.json"
        directory.unlink()
        directory.mkdir()
        (directory / "inner").write_text("x")
        (view / "config.json").unlink()
        (view / "config.json").symlink_to(self.model / "config.json")

        self.assert_built(self.build())
        self.assertEqual(os.lstat(kept).st_ino, kept_inode)
        for name in ("model-00002-of-00002.safetensors", "tokenizer.json", "model.safetensors.index.json"):
            entry = view / name
            self.assertTrue(entry.is_symlink(), name)
            self.assertEqual(os.readlink(entry), str((self.model / name).resolve()))
        self.assertEqual(
            os.readlink(view / "config.json"), str((self.root / "config-320k" / "config.json").resolve())
        )
        self.assertFalse(any(p.name.endswith(".tmp-link") for p in view.iterdir()))

    def test_refused_inputs(self):
        def without(key):
            config = model_config()
            del config["text_config"][key]
            return config

        no_text = model_config()
        del no_text["text_config"]
        text_list = model_config()
        text_list["text_config"] = [1, 2]
        cases = (
            ("no text_config", no_text, "320000", "model config has no text_config"),
            ("text_config not an object", text_list, "320000", "model config has no text_config"),
            ("other native context", model_config(max_position_embeddings=131072), "320000",
             "unexpected native context: 131072"),
            ("no native context", without("max_position_embeddings"), "320000",
             "unexpected native context: None"),
            ("context below native", model_config(), "128000", "context must be at least 262144"),
            ("no rope parameters", without("rope_parameters"), "320000",
             "model config has no text rope_parameters"),
            ("rope parameters not an object", model_config(rope_parameters="yarn"), "320000",
             "model config has no text rope_parameters"),
        )
        for name, config, context, message in cases:
            with self.subTest(name):
                self.write_config(config)
                result = self.build(context=context)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stderr.strip(), message)
                self.assertEqual(result.stdout, "")
                self.assertFalse((self.root / "config-320k").exists())
                self.assertFalse((self.root / "model-320k").exists())

    def test_invalid_model_directory(self):
        (self.model / "model.safetensors.index.json").unlink()
        result = self.build()
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr.strip(), f"invalid model directory: {self.model}")

        not_a_dir = self.tmp.path / "weights.bin"
        not_a_dir.write_bytes(b"x")
        result = run_python(SCRIPT, ["--model", str(not_a_dir), "--root", str(self.root)])
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr.strip(), f"invalid model directory: {not_a_dir}")
        self.assertFalse(self.root.exists())

    def test_model_path_is_resolved(self):
        alias = self.tmp.path / "model-alias"
        alias.symlink_to(self.model)
        result = run_python(SCRIPT, ["--model", str(alias), "--root", str(self.root)])
        summary = self.assert_built(result)
        self.assertEqual(summary["model"], str(self.model))
        self.assertEqual(
            os.readlink(self.root / "model-320k" / "tokenizer.json"), str(self.model / "tokenizer.json")
        )


if __name__ == "__main__":
    unittest.main()
