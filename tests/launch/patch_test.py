"""sitecustomize.py and the vocabulary-projection patch, with stand-in modules."""

import importlib.util
import logging
import os
import shutil
import subprocess
import sys
import unittest
from unittest import mock

from launch_helpers import PYTHON, TempDir, child_env, launch_file, write_stubs

PATCH_MODULE = "tavu4_lmhead_fp8_experiment"
STUB_PACKAGES = ("torch", "vllm")


def purge_stub_modules():
    for name in list(sys.modules):
        if name in STUB_PACKAGES or name.startswith(tuple(p + "." for p in STUB_PACKAGES)):
            del sys.modules[name]


class Fixture:
    """A runtime folder with the two files and a folder of stand-in modules."""

    def __init__(self, test):
        tmp = TempDir()
        test.addCleanup(tmp.cleanup)
        self.runtime = tmp.path / "runtime"
        self.runtime.mkdir()
        for name in ("sitecustomize.py", "tavu4-lmhead-fp8.py"):
            shutil.copy(launch_file(name), self.runtime / name)
        self.stubs = write_stubs(tmp.path / "stubs")
        self.tmp = tmp.path

    def python(self, code, **env):
        environment = child_env(PYTHONPATH=f"{self.stubs}:{self.runtime}", **env)
        return subprocess.run(
            [PYTHON, "-c", code], capture_output=True, text=True, env=environment, timeout=60
        )


class InterpreterStartTest(unittest.TestCase):
    """sitecustomize.py runs at interpreter start through the module path."""

    def test_patch_installed_at_start(self):
        fixture = Fixture(self)
        code = (
            "import sys\n"
            f"patch = sys.modules['{PATCH_MODULE}']\n"
            "from vllm.model_executor.layers import linear, vocab_parallel_embedding as vocab\n"
            "hooks = (vocab.UnquantizedEmbeddingMethod.process_weights_after_loading,"
            " vocab.UnquantizedEmbeddingMethod.apply,"
            " linear.UnquantizedLinearMethod.process_weights_after_loading,"
            " linear.UnquantizedLinearMethod.apply)\n"
            "print(all(h.__module__ == patch.__name__ for h in hooks))\n"
            "print(patch.__file__)\n"
        )
        for value, enabled in (("", "False"), ("0", "False"), ("1", "True"), ("On", "True")):
            with self.subTest(VLLM_TAVU4_LMHEAD_FP8=value):
                result = fixture.python(code, VLLM_TAVU4_LMHEAD_FP8=value)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(
                    result.stdout.splitlines(), ["True", str(fixture.runtime / "tavu4-lmhead-fp8.py")]
                )
                self.assertIn(
                    f"vllm.tavu4_lmhead_fp8: Tavu4 lm_head FP8 experiment installed (enabled={enabled})",
                    result.stderr,
                )
                self.assertEqual(result.stderr.count("experiment installed"), 1)

    def test_failing_patch_stops_every_interpreter(self):
        fixture = Fixture(self)
        cases = {
            "raises": "raise RuntimeError('no FP8 kernels in this build')\n",
            "missing stack": "import vllm.not_there\n",
        }
        for name, source in cases.items():
            with self.subTest(name):
                (fixture.runtime / "tavu4-lmhead-fp8.py").write_text(source)
                result = fixture.python("print('interpreter ran')")
                self.assertNotEqual(result.returncode, 0)
                self.assertNotIn("interpreter ran", result.stdout)
                self.assertIn("PatchLoadError", result.stderr)

        (fixture.runtime / "tavu4-lmhead-fp8.py").unlink()
        result = fixture.python("print('interpreter ran')")
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn("interpreter ran", result.stdout)

    def test_registration_during_load_and_removal_on_failure(self):
        fixture = Fixture(self)
        (fixture.runtime / "tavu4-lmhead-fp8.py").write_text(
            "import sys\n"
            f"REGISTERED = sys.modules.get('{PATCH_MODULE}') is sys.modules[__name__]\n"
            "import os\n"
            "if os.environ.get('PATCH_FAIL'):\n"
            "    raise ValueError('broken patch')\n"
        )
        origin = importlib.util.spec_from_file_location(
            "sitecustomize_under_test", fixture.runtime / "sitecustomize.py"
        )
        module = importlib.util.module_from_spec(origin)
        self.addCleanup(sys.modules.pop, PATCH_MODULE, None)

        origin.loader.exec_module(module)
        self.assertTrue(sys.modules[PATCH_MODULE].REGISTERED)
        del sys.modules[PATCH_MODULE]

        with mock.patch.dict(os.environ, {"PATCH_FAIL": "1"}):
            with self.assertRaises(BaseException) as caught:
                importlib.util.spec_from_file_location(
                    "sitecustomize_under_test", fixture.runtime / "sitecustomize.py"
                ).loader.exec_module(module)
        self.assertEqual(type(caught.exception).__name__, "PatchLoadError")
        self.assertNotIsInstance(caught.exception, Exception)
        self.assertIsInstance(caught.exception.__cause__, ValueError)
        self.assertNotIn(PATCH_MODULE, sys.modules)


class PatchTest(unittest.TestCase):
    """The patch module itself, loaded in this process against the stand-ins."""

    def load(self, **env):
        fixture = Fixture(self)
        purge_stub_modules()
        sys.path.insert(0, str(fixture.stubs))
        self.addCleanup(purge_stub_modules)
        self.addCleanup(sys.path.remove, str(fixture.stubs))

        clean = {k: v for k, v in os.environ.items() if not k.startswith("VLLM_TAVU4_")}
        clean.update(env)
        with mock.patch.dict(os.environ, clean, clear=True):
            origin = importlib.util.spec_from_file_location(
                PATCH_MODULE, fixture.runtime / "tavu4-lmhead-fp8.py"
            )
            patch = importlib.util.module_from_spec(origin)
            with self.assertLogs("vllm.tavu4_lmhead_fp8", level="INFO") as logs:
                origin.loader.exec_module(patch)
        self.install_logs = logs.output
        # The stand-in stack's stderr handler is for the interpreter-start tests only.
        logging.getLogger("vllm").handlers.clear()

        import torch
        from vllm.model_executor.layers import linear, vocab_parallel_embedding

        self.torch = torch
        self.linear = linear
        self.vocab = vocab_parallel_embedding
        torch.calls.clear()
        return patch

    def head(self, rows=248320, cols=2560, dtype="bfloat16", is_cuda=True, cls=None):
        cls = cls or self.vocab.ParallelLMHead
        weight = self.torch.Tensor((rows, cols), dtype, is_cuda, lo=-3.0, hi=2.0, tag="w")
        return cls(weight)

    def after_loading(self, layer):
        layer.quant_method.process_weights_after_loading(layer)

    def x(self, rows=3, cols=2560, dtype="bfloat16", is_cuda=True):
        return self.torch.Tensor((rows, cols), dtype, is_cuda, lo=-0.5, hi=4.0, tag="x")

    def test_switches_off_installs_but_converts_nothing(self):
        patch = self.load(VLLM_TAVU4_FP8_LINEAR_SHAPES="4096:2560")
        self.assertEqual(
            self.install_logs, ["INFO:vllm.tavu4_lmhead_fp8:Tavu4 lm_head FP8 experiment installed (enabled=False)"]
        )
        head = self.head()
        layer = self.linear.LinearLayer(self.torch.Tensor((4096, 2560), "bfloat16", tag="lw"))
        self.after_loading(head)
        self.after_loading(layer)
        self.assertEqual(head.weight.tag, "w")
        self.assertEqual(layer.weight.tag, "lw")
        self.assertEqual(head.quant_method.apply(head, self.x()), "stack head")
        self.assertEqual(layer.quant_method.apply(layer, self.x(), "b"), "stack linear")
        self.assertEqual(
            self.torch.calls,
            [
                ("embedding.process_weights_after_loading", "w"),
                ("linear.process_weights_after_loading", "lw"),
                ("embedding.apply", "x", None),
                ("linear.apply", "x", "b"),
            ],
        )
        self.assertFalse(patch.SETTINGS.fp8)

    def test_fp4_switch_alone_converts_nothing(self):
        self.load(VLLM_TAVU4_LMHEAD_FP4="1")
        head = self.head()
        self.after_loading(head)
        self.assertEqual(head.weight.tag, "w")
        self.assertEqual(head.quant_method.apply(head, self.x()), "stack head")

    def test_switch_values(self):
        patch = self.load()
        for value, on in (("1", True), ("true", True), ("TRUE", True), ("Yes", True), ("on", True),
                          ("0", False), ("", False), ("off", False), ("2", False), ("enabled", False)):
            with self.subTest(value=value), mock.patch.dict(os.environ, {"VLLM_TAVU4_LMHEAD_FP8": value}):
                self.assertIs(patch.switch_on("VLLM_TAVU4_LMHEAD_FP8"), on)
        with mock.patch.dict(os.environ, {}, clear=True):
            self.assertFalse(patch.switch_on("VLLM_TAVU4_LMHEAD_FP8"))

    def test_linear_shape_list(self):
        patch = self.load()
        cases = (
            ("", set(), 0),
            ("4096:2560", {(4096, 2560)}, 0),
            ("4096:2560, 2560x4096", {(4096, 2560), (2560, 4096)}, 0),
            (" 12 : 34 ,,", {(12, 34)}, 0),
            ("4096:2560,bad,12x,x3,0:5,7X8,1:2:3,5:6", {(4096, 2560), (5, 6)}, 6),
        )
        for text, shapes, warnings in cases:
            with self.subTest(text=text):
                logger = logging.getLogger("vllm.tavu4_lmhead_fp8")
                with mock.patch.object(logger, "warning") as warn:
                    self.assertEqual(patch.parse_linear_shapes(text), shapes)
                self.assertEqual(warn.call_count, warnings)

    def test_installs_once(self):
        patch = self.load()
        hooks = (self.vocab.UnquantizedEmbeddingMethod.apply, self.linear.UnquantizedLinearMethod.apply)
        self.assertFalse(patch.install())
        self.assertEqual(
            (self.vocab.UnquantizedEmbeddingMethod.apply, self.linear.UnquantizedLinearMethod.apply), hooks
        )
        head = self.head()
        head.quant_method.apply(head, self.x())
        self.assertEqual(self.torch.calls, [("embedding.apply", "x", None)])

    def test_fp8_head(self):
        self.load(VLLM_TAVU4_LMHEAD_FP8="1")
        head = self.head()
        self.after_loading(head)
        self.assertEqual(
            self.torch.calls[:2],
            [("embedding.process_weights_after_loading", "w"), ("scaled_fp8_quant", "w", False)],
        )
        self.assertEqual(head.weight.tag, "param:fp8:w")
        self.assertEqual(head.weight.dtype, "float8_e4m3fn")
        self.assertEqual(head.weight.shape, (248320, 2560))

        self.torch.calls.clear()
        out = head.quant_method.apply(head, self.x(rows=3))
        self.assertEqual(out.shape, (3, 248320))
        self.assertEqual(
            self.torch.calls,
            [
                ("scaled_fp8_quant", "x", True),
                ("_scaled_mm", "fp8:x", "param:fp8:w.t", (3, 1), (1, 248320), "bfloat16"),
            ],
        )

    def test_fp8_falls_back_to_per_tensor_scale_once(self):
        patch = self.load(VLLM_TAVU4_LMHEAD_FP8="1")
        self.torch.fail_rowwise_scaled_mm = True
        head = self.head()
        self.after_loading(head)
        self.torch.calls.clear()
        with self.assertLogs("vllm.tavu4_lmhead_fp8", level="WARNING") as logs:
            head.quant_method.apply(head, self.x(rows=2))
            head.quant_method.apply(head, self.x(rows=5))
        self.assertEqual(len(logs.output), 1)
        self.assertEqual(
            self.torch.calls,
            [
                ("scaled_fp8_quant", "x", True),
                ("_scaled_mm", "fp8:x", "param:fp8:w.t", (2, 1), (1, 248320), "bfloat16"),
                ("scaled_fp8_quant", "x", False),
                ("_scaled_mm", "fp8:x", "param:fp8:w.t", (1,), (1,), "bfloat16"),
                ("scaled_fp8_quant", "x", False),
                ("_scaled_mm", "fp8:x", "param:fp8:w.t", (1,), (1,), "bfloat16"),
            ],
        )
        self.assertFalse(patch._per_token_activations)

    def test_fp4_head(self):
        self.load(VLLM_TAVU4_LMHEAD_FP8="1", VLLM_TAVU4_LMHEAD_FP4="yes")
        head = self.head()
        with self.assertLogs("vllm.tavu4_lmhead_fp8", level="INFO"):
            self.after_loading(head)
        weight_scale = 6.0 * 448.0 / 3.0  # max |w| = 3
        self.assertEqual(self.torch.calls[1], ("scaled_fp4_quant", "w", weight_scale))
        self.assertEqual(head.weight.tag, "param:fp4:w")
        self.assertEqual(head.weight.shape, (248320, 1280))

        self.torch.calls.clear()
        out = head.quant_method.apply(head, self.x(rows=4))
        self.assertEqual(out.shape, (4, 248320))
        activation_scale = 6.0 * 448.0 / 4.0  # max |x| = 4
        quant, matmul = self.torch.calls
        self.assertEqual(quant, ("scaled_fp4_quant", "x", activation_scale))
        self.assertEqual(matmul[:5], ("cutlass_scaled_fp4_mm", "fp4:x", "param:fp4:w", "bs:x", "bs:w"))
        self.assertAlmostEqual(matmul[5], 1.0 / (activation_scale * weight_scale))
        self.assertEqual(matmul[6], "bfloat16")

    def test_head_candidates(self):
        self.load(VLLM_TAVU4_LMHEAD_FP8="1")
        cases = (
            ("smallest candidate", dict(), True),
            ("larger vocabulary", dict(rows=262144), True),
            ("one row short", dict(rows=248319), False),
            ("other hidden size", dict(cols=4096), False),
            ("float32 weight", dict(dtype="float32"), False),
            ("weight on the host", dict(is_cuda=False), False),
            ("input embedding", dict(cls=self.vocab.VocabParallelEmbedding), False),
        )
        for name, kwargs, converted in cases:
            with self.subTest(name):
                head = self.head(**kwargs)
                self.after_loading(head)
                self.assertEqual(head.weight.tag != "w", converted)
        # A shared head is seen twice; the second pass leaves the converted weight alone.
        head = self.head()
        self.after_loading(head)
        self.after_loading(head)
        self.assertEqual(head.weight.tag, "param:fp8:w")

    def test_unconverted_input_cases(self):
        self.load(VLLM_TAVU4_LMHEAD_FP8="1")
        plain = self.head(rows=1000)
        self.after_loading(plain)
        self.torch.calls.clear()
        self.assertEqual(plain.quant_method.apply(plain, self.x(), "bias"), "stack head")
        self.assertEqual(self.torch.calls, [("embedding.apply", "x", "bias")])

        converted = self.head()
        self.after_loading(converted)
        for name, x, bias in (("float32 input", self.x(dtype="float32"), None),
                              ("host input", self.x(is_cuda=False), None),
                              ("bias", self.x(), self.torch.Tensor((248320,), tag="b"))):
            with self.subTest(name), self.assertRaises(RuntimeError):
                converted.quant_method.apply(converted, x, bias)

    def test_listed_linear_layers(self):
        self.load(VLLM_TAVU4_LMHEAD_FP8="1", VLLM_TAVU4_FP8_LINEAR_SHAPES="1024:2560,7x9")
        listed = self.linear.LinearLayer(self.torch.Tensor((1024, 2560), "bfloat16", tag="lw"))
        transposed = self.linear.LinearLayer(self.torch.Tensor((2560, 1024), "bfloat16", tag="tw"))
        fp32 = self.linear.LinearLayer(self.torch.Tensor((1024, 2560), "float32", tag="fw"))
        for layer in (listed, transposed, fp32):
            self.after_loading(layer)
        self.assertEqual((listed.weight.tag, transposed.weight.tag, fp32.weight.tag),
                         ("param:fp8:lw", "tw", "fw"))

        self.torch.calls.clear()
        bias = self.torch.Tensor((1024,), tag="b")
        out = listed.quant_method.apply(listed, self.torch.Tensor((2, 6, 2560), tag="x"), bias)
        self.assertEqual(out.shape, (2, 6, 1024))
        self.assertEqual(
            self.torch.calls,
            [
                ("scaled_fp8_quant", "x", True),
                ("_scaled_mm", "fp8:x", "param:fp8:lw.t", (12, 1), (1, 1024), "bfloat16"),
                ("add", "mm", "b"),
            ],
        )
        self.torch.calls.clear()
        self.assertEqual(transposed.quant_method.apply(transposed, self.x(cols=1024), None), "stack linear")

    def test_linear_layers_follow_the_head_switch(self):
        self.load(VLLM_TAVU4_LMHEAD_FP4="1", VLLM_TAVU4_FP8_LINEAR_SHAPES="1024:2560")
        layer = self.linear.LinearLayer(self.torch.Tensor((1024, 2560), "bfloat16", tag="lw"))
        self.after_loading(layer)
        self.assertEqual(layer.weight.tag, "lw")


if __name__ == "__main__":
    unittest.main()
