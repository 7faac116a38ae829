"""Low-precision vocabulary projection for the Tavu4 text head.

The bfloat16 LM head of the model (248320+ x 2560) is the largest single matrix the
decoder multiplies on every step. With VLLM_TAVU4_LMHEAD_FP8 on, its weight is
replaced after loading by an FP8 (e4m3) copy, or with VLLM_TAVU4_LMHEAD_FP4 also on by
an NVFP4 copy, and the logits are computed with the matching scaled matrix multiply.
No bfloat16 copy of the head stays behind. Linear layers whose weight shape (N, K) is
listed in VLLM_TAVU4_FP8_LINEAR_SHAPES ("N:K" or "NxK", comma-separated) get the same
FP8 treatment.

Loaded by sitecustomize.py at every interpreter start. It wraps four hooks of the
serving stack; the stack's own hook always runs first (weight post-processing) or
serves as the fallback (forward and logits).
"""

import logging
import os
import re

import torch
from vllm.model_executor.layers import linear as _linear
from vllm.model_executor.layers import vocab_parallel_embedding as _vocab

logger = logging.getLogger("vllm.tavu4_lmhead_fp8")

FP8_E4M3_MAX = 448.0
FP4_E2M1_MAX = 6.0
# Keeps the scale finite for an all-zero tensor (dummy and graph-capture batches).
_AMAX_FLOOR = 1e-12

HEAD_COLUMNS = 2560
HEAD_MIN_ROWS = 248320

_SWITCH_ON = ("1", "true", "yes", "on")
_STATE_ATTR = "_tavu4_lowp"
_INSTALLED_ATTR = "_tavu4_lmhead_fp8_installed"


def switch_on(name):
    """A switch is on when its value, lower-cased, is 1, true, yes or on."""
    return os.environ.get(name, "").lower() in _SWITCH_ON


def parse_linear_shapes(text):
    """Parses "N:K,NxK,..." into a set of (N, K); malformed items are skipped."""
    shapes = set()
    for item in (text or "").split(","):
        item = item.strip()
        if not item:
            continue
        match = re.fullmatch(r"([0-9]+)\s*[:x]\s*([0-9]+)", item)
        if match is None or int(match[1]) <= 0 or int(match[2]) <= 0:
            logger.warning("Skipping malformed VLLM_TAVU4_FP8_LINEAR_SHAPES entry %r", item)
            continue
        shapes.add((int(match[1]), int(match[2])))
    return frozenset(shapes)


class Settings:
    def __init__(self):
        self.fp8 = switch_on("VLLM_TAVU4_LMHEAD_FP8")
        self.fp4 = switch_on("VLLM_TAVU4_LMHEAD_FP4")
        self.linear_shapes = parse_linear_shapes(os.environ.get("VLLM_TAVU4_FP8_LINEAR_SHAPES", ""))


SETTINGS = Settings()


class _Fp8Weight:
    """FP8 weight: per-tensor scale, plus the same scale as a 1 x N row vector."""

    kind = "fp8"

    def __init__(self, scale, scale_row):
        self.scale = scale
        self.scale_row = scale_row


class _Fp4Weight:
    """NVFP4 weight: swizzled block scales and the global scale."""

    kind = "fp4"

    def __init__(self, block_scale, global_scale):
        self.block_scale = block_scale
        self.global_scale = global_scale


# Per-token activation scales need the row-wise scaled matrix multiply. Where that is
# unavailable the first failure switches every layer to one per-tensor activation scale.
_per_token_activations = True


def _ops():
    from vllm import _custom_ops

    return _custom_ops


def _is_plain_bf16_cuda(weight):
    return (
        weight is not None
        and weight.dim() == 2
        and weight.dtype == torch.bfloat16
        and weight.is_cuda
    )


def is_head_candidate(layer):
    if not isinstance(layer, _vocab.ParallelLMHead):
        return False
    weight = getattr(layer, "weight", None)
    return (
        _is_plain_bf16_cuda(weight)
        and weight.shape[1] == HEAD_COLUMNS
        and weight.shape[0] >= HEAD_MIN_ROWS
    )


def is_linear_candidate(layer, shapes):
    weight = getattr(layer, "weight", None)
    return _is_plain_bf16_cuda(weight) and (weight.shape[0], weight.shape[1]) in shapes


def _abs_max(tensor):
    # aminmax reduces without an absolute-value copy of the whole tensor.
    low, high = torch.aminmax(tensor)
    return torch.maximum(low.abs(), high.abs()).float().clamp_min(_AMAX_FLOOR)


def _replace_weight(layer, data):
    # A fresh parameter, not new data in the old one: a tied input embedding keeps
    # its own bfloat16 weight.
    layer.weight = torch.nn.Parameter(data, requires_grad=False)


def _convert_fp8(layer):
    weight = layer.weight
    rows = weight.shape[0]
    with torch.no_grad():
        qweight, scale = _ops().scaled_fp8_quant(weight, None)
        scale = scale.float().reshape(1)
        scale_row = scale.reshape(1, 1).expand(1, rows).contiguous()
    # Stored row-major (N, K); the column-major operand is its transposed view.
    _replace_weight(layer, qweight)
    setattr(layer, _STATE_ATTR, _Fp8Weight(scale, scale_row))
    return scale


def _convert_fp4(layer):
    weight = layer.weight
    shape = tuple(weight.shape)
    with torch.no_grad():
        global_scale = (FP4_E2M1_MAX * FP8_E4M3_MAX) / _abs_max(weight)
        qweight, block_scale = _ops().scaled_fp4_quant(weight, global_scale)
    _replace_weight(layer, qweight)
    setattr(layer, _STATE_ATTR, _Fp4Weight(block_scale, global_scale))
    size = qweight.numel() * qweight.element_size() + block_scale.numel() * block_scale.element_size()
    logger.info(
        "Tavu4 lm_head converted to NVFP4: shape=%s global_scale=%.6g size=%.1f MiB",
        shape,
        float(global_scale),
        size / (1024 * 1024),
    )


def convert_head(layer, settings=None):
    settings = settings or SETTINGS
    if not settings.fp8 or getattr(layer, _STATE_ATTR, None) is not None:
        return False
    if not is_head_candidate(layer):
        return False
    if settings.fp4:
        _convert_fp4(layer)
    else:
        shape = tuple(layer.weight.shape)
        scale = _convert_fp8(layer)
        logger.info("Tavu4 lm_head converted to FP8: shape=%s scale=%.6g", shape, float(scale))
    return True


def convert_linear(layer, settings=None):
    settings = settings or SETTINGS
    if not settings.fp8 or not settings.linear_shapes:
        return False
    if getattr(layer, _STATE_ATTR, None) is not None:
        return False
    if not is_linear_candidate(layer, settings.linear_shapes):
        return False
    shape = tuple(layer.weight.shape)
    _convert_fp8(layer)
    logger.info("Tavu4 linear layer converted to FP8: shape=%s", shape)
    return True


def _fp8_matmul(state, weight, x2):
    global _per_token_activations
    ops = _ops()
    if _per_token_activations:
        try:
            qx, x_scale = ops.scaled_fp8_quant(x2, None, use_per_token_if_dynamic=True)
            return torch._scaled_mm(
                qx, weight.t(), scale_a=x_scale, scale_b=state.scale_row, out_dtype=torch.bfloat16
            )
        except (RuntimeError, NotImplementedError) as exc:
            _per_token_activations = False
            logger.warning(
                "Per-token FP8 activation scales are unavailable (%s); "
                "using one per-tensor activation scale from now on",
                exc,
            )
    qx, x_scale = ops.scaled_fp8_quant(x2, None)
    return torch._scaled_mm(qx, weight.t(), scale_a=x_scale, scale_b=state.scale, out_dtype=torch.bfloat16)


def _fp4_matmul(state, weight, x2):
    ops = _ops()
    # Computed on the device, without a host round trip, so it can be captured in
    # a CUDA graph.
    x_global_scale = (FP4_E2M1_MAX * FP8_E4M3_MAX) / _abs_max(x2)
    qx, x_block_scale = ops.scaled_fp4_quant(x2, x_global_scale)
    alpha = 1.0 / (x_global_scale * state.global_scale)
    return ops.cutlass_scaled_fp4_mm(qx, weight, x_block_scale, state.block_scale, alpha, torch.bfloat16)


def _low_precision_apply(layer, state, x, bias, allow_bias):
    if x.dtype != torch.bfloat16 or not x.is_cuda or (bias is not None and not allow_bias):
        # The weight no longer holds bfloat16 values; the stack's own path would
        # multiply against quantised bytes.
        raise RuntimeError(
            f"Tavu4 {state.kind} layer needs bfloat16 CUDA input"
            + ("" if allow_bias else " without bias")
            + f", got {x.dtype}"
        )
    weight = layer.weight
    x2 = x.reshape(-1, x.shape[-1]).contiguous()
    if state.kind == "fp4":
        out = _fp4_matmul(state, weight, x2)
    else:
        out = _fp8_matmul(state, weight, x2)
    if bias is not None:
        out = out + bias
    return out.reshape(*x.shape[:-1], weight.shape[0])


def install():
    """Wraps the four hooks once; returns False when they are wrapped already."""
    embedding_method = _vocab.UnquantizedEmbeddingMethod
    linear_method = _linear.UnquantizedLinearMethod
    if getattr(embedding_method, _INSTALLED_ATTR, False):
        return False

    embedding_after_loading = embedding_method.process_weights_after_loading
    embedding_apply = embedding_method.apply
    linear_after_loading = linear_method.process_weights_after_loading
    linear_apply = linear_method.apply

    def head_process_weights_after_loading(self, layer):
        embedding_after_loading(self, layer)
        convert_head(layer)

    def head_apply(self, layer, x, bias=None):
        state = getattr(layer, _STATE_ATTR, None)
        if state is None:
            return embedding_apply(self, layer, x, bias)
        return _low_precision_apply(layer, state, x, bias, allow_bias=False)

    def linear_process_weights_after_loading(self, layer):
        linear_after_loading(self, layer)
        convert_linear(layer)

    def linear_forward(self, layer, x, bias=None):
        state = getattr(layer, _STATE_ATTR, None)
        if state is None:
            return linear_apply(self, layer, x, bias)
        return _low_precision_apply(layer, state, x, bias, allow_bias=True)

    embedding_method.process_weights_after_loading = head_process_weights_after_loading
    embedding_method.apply = head_apply
    linear_method.process_weights_after_loading = linear_process_weights_after_loading
    linear_method.apply = linear_forward
    setattr(embedding_method, _INSTALLED_ATTR, True)
    logger.info("Tavu4 lm_head FP8 experiment installed (enabled=%s)", SETTINGS.fp8)
    return True


install()
