"""Shared helpers for the launch overlay tests."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# Keeps the source folders free of __pycache__ directories: the launch folder is
# embedded into the service as it stands.
sys.dont_write_bytecode = True

REPO = Path(__file__).resolve().parents[2]
# NBX_LAUNCH_DIR runs the suites against another copy of the launch files.
LAUNCH_DIR = Path(os.environ.get("NBX_LAUNCH_DIR") or REPO / "resources" / "launch")

LAUNCH_FILES = (
    "flashinfer-aot.sha256",
    "prepare-320k-view.py",
    "tavu-entrypoint.sh",
    "tavu4-lmhead-fp8.py",
    "sitecustomize.py",
    "startup-warmup.py",
)

PYTHON = sys.executable


def launch_file(name):
    return LAUNCH_DIR / name


def child_env(**extra):
    """A clean environment for a child process, without bytecode writing."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "PYTHONDONTWRITEBYTECODE": "1",
    }
    env.update(extra)
    return env


def run_python(script, args, env=None, timeout=60):
    return subprocess.run(
        [PYTHON, str(script), *args],
        capture_output=True,
        text=True,
        env=env if env is not None else child_env(),
        timeout=timeout,
    )


class TempDir:
    """A temporary directory that is removed even when it holds read-only entries."""

    def __init__(self, prefix="launch-test-"):
        self.path = Path(tempfile.mkdtemp(prefix=prefix)).resolve()

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


# Stand-ins for the parts of the tensor library and the serving stack that the
# vocabulary-projection patch touches. Tensors carry only a shape, a dtype, a device
# flag, their value range and, for scalars, a value; calls are recorded.
STUB_SOURCES = {
    "torch/__init__.py": '''
import contextlib
import types

bfloat16 = "bfloat16"
float16 = "float16"
float32 = "float32"
float8_e4m3fn = "float8_e4m3fn"
uint8 = "uint8"
_SIZES = {bfloat16: 2, float16: 2, float32: 4, float8_e4m3fn: 1, uint8: 1}

calls = []
fail_rowwise_scaled_mm = False


class Tensor:
    def __init__(self, shape, dtype=bfloat16, is_cuda=True, lo=-1.0, hi=1.0, value=None, tag="t"):
        self.shape = tuple(shape)
        self.dtype = dtype
        self.is_cuda = is_cuda
        self.lo = lo
        self.hi = hi
        self.value = value
        self.tag = tag

    def _like(self, **changes):
        fields = dict(shape=self.shape, dtype=self.dtype, is_cuda=self.is_cuda, lo=self.lo,
                      hi=self.hi, value=self.value, tag=self.tag)
        fields.update(changes)
        return Tensor(**fields)

    def dim(self):
        return len(self.shape)

    def numel(self):
        count = 1
        for size in self.shape:
            count *= size
        return count

    def element_size(self):
        return _SIZES[self.dtype]

    def reshape(self, *shape):
        if -1 in shape:
            known = 1
            for size in shape:
                if size != -1:
                    known *= size
            shape = tuple(self.numel() // known if size == -1 else size for size in shape)
        return self._like(shape=shape)

    def expand(self, *shape):
        return self._like(shape=shape)

    def contiguous(self):
        return self

    def t(self):
        return self._like(shape=tuple(reversed(self.shape)), tag=self.tag + ".t")

    def float(self):
        return self._like(dtype=float32)

    def abs(self):
        return self._like(value=None if self.value is None else abs(self.value))

    def clamp_min(self, floor):
        return self._like(value=max(self.value, floor))

    def __float__(self):
        return float(self.value)

    def _number(self, other):
        return other.value if isinstance(other, Tensor) else other

    def __mul__(self, other):
        return self._like(value=self.value * self._number(other))

    __rmul__ = __mul__

    def __truediv__(self, other):
        return self._like(value=self.value / self._number(other))

    def __rtruediv__(self, other):
        return self._like(value=self._number(other) / self.value)

    def __add__(self, other):
        calls.append(("add", self.tag, getattr(other, "tag", other)))
        return self._like(tag=self.tag + "+" + getattr(other, "tag", str(other)))


def aminmax(tensor):
    return (Tensor((), float32, tensor.is_cuda, value=tensor.lo),
            Tensor((), float32, tensor.is_cuda, value=tensor.hi))


def maximum(a, b):
    return Tensor((), float32, a.is_cuda, value=max(a.value, b.value))


def no_grad():
    return contextlib.nullcontext()


def _scaled_mm(a, b, scale_a, scale_b, out_dtype):
    rowwise = len(scale_b.shape) == 2
    calls.append(("_scaled_mm", a.tag, b.tag, tuple(scale_a.shape), tuple(scale_b.shape), out_dtype))
    if rowwise and fail_rowwise_scaled_mm:
        raise RuntimeError("row-wise scaling is not supported here")
    return Tensor((a.shape[0], b.shape[1]), out_dtype, tag="mm")


def _parameter(data, requires_grad=True):
    data.tag = "param:" + data.tag
    return data


nn = types.SimpleNamespace(Parameter=_parameter)
''',
    "vllm/__init__.py": '''
import logging
import sys

# The serving stack configures its logger on import.
_handler = logging.StreamHandler(sys.stderr)
_handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
logging.getLogger("vllm").addHandler(_handler)
logging.getLogger("vllm").setLevel(logging.INFO)
''',
    "vllm/_custom_ops.py": '''
import torch


def scaled_fp8_quant(input, scale=None, use_per_token_if_dynamic=False):
    torch.calls.append(("scaled_fp8_quant", input.tag, use_per_token_if_dynamic))
    scale_shape = (input.shape[0], 1) if use_per_token_if_dynamic else (1,)
    return (torch.Tensor(input.shape, torch.float8_e4m3fn, input.is_cuda, tag="fp8:" + input.tag),
            torch.Tensor(scale_shape, torch.float32, input.is_cuda, value=0.5, tag="scale"))


def scaled_fp4_quant(input, input_global_scale):
    torch.calls.append(("scaled_fp4_quant", input.tag, float(input_global_scale)))
    rows, cols = input.shape
    return (torch.Tensor((rows, cols // 2), torch.uint8, input.is_cuda, tag="fp4:" + input.tag),
            torch.Tensor((rows, cols // 16), torch.float8_e4m3fn, input.is_cuda, tag="bs:" + input.tag))


def cutlass_scaled_fp4_mm(a, b, block_scale_a, block_scale_b, alpha, out_dtype):
    torch.calls.append(("cutlass_scaled_fp4_mm", a.tag, b.tag, block_scale_a.tag,
                        block_scale_b.tag, float(alpha), out_dtype))
    return torch.Tensor((a.shape[0], b.shape[0]), out_dtype, tag="fp4mm")
''',
    "vllm/model_executor/__init__.py": "",
    "vllm/model_executor/layers/__init__.py": "",
    "vllm/model_executor/layers/linear.py": '''
import torch


class UnquantizedLinearMethod:
    def process_weights_after_loading(self, layer):
        torch.calls.append(("linear.process_weights_after_loading", layer.weight.tag))

    def apply(self, layer, x, bias=None):
        torch.calls.append(("linear.apply", x.tag, getattr(bias, "tag", bias)))
        return "stack linear"


class LinearLayer:
    def __init__(self, weight):
        self.weight = weight
        self.quant_method = UnquantizedLinearMethod()
''',
    "vllm/model_executor/layers/vocab_parallel_embedding.py": '''
import torch


class UnquantizedEmbeddingMethod:
    def process_weights_after_loading(self, layer):
        torch.calls.append(("embedding.process_weights_after_loading", layer.weight.tag))

    def apply(self, layer, x, bias=None):
        torch.calls.append(("embedding.apply", x.tag, getattr(bias, "tag", bias)))
        return "stack head"


class VocabParallelEmbedding:
    def __init__(self, weight):
        self.weight = weight
        self.quant_method = UnquantizedEmbeddingMethod()


class ParallelLMHead(VocabParallelEmbedding):
    pass
''',
}


def write_stubs(root):
    root = Path(root)
    for relative, source in STUB_SOURCES.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(source.lstrip("\n"), encoding="utf-8")
    return root
