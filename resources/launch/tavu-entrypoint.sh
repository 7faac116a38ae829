#!/usr/bin/env bash
# Runtime entrypoint of the Tavu5.2 Brisk model container.
#
# Prepares the image's kernel packages and caches, checks the prebuilt FlashInfer
# libraries, builds the 320K-context view of the model and starts the model server.
# Any failing command ends the script.
set -Eeuo pipefail

readonly BRISK_ROOT=/opt/tavu52-brisk
readonly RUNTIME_DIR=$BRISK_ROOT/runtime
readonly VENV_PYTHON=/opt/venv/bin/python3
readonly VLLM_LAUNCHER=/opt/venv/bin/vllm
readonly SITE_PACKAGES=/opt/venv/lib/python3.12/site-packages

readonly HUMMING_VERSION=0.1.13
readonly HUMMING_SEED=$BRISK_ROOT/humming-package
readonly HUMMING_SEED_DIST_INFO=$BRISK_ROOT/humming-package-dist-info
readonly HUMMING_DIST_INFO=humming_kernels-$HUMMING_VERSION.dist-info
readonly HUMMING_CACHE_SEED=$BRISK_ROOT/humming-cache
readonly HUMMING_CACHE_LIVE=/root/.humming
readonly HUMMING_CACHE_MARKER=.tavu52-humming-cache-version

readonly FLASHINFER_SOURCE=/tmp/flashinfer-0.6.18
readonly FLASHINFER_FALLBACK=$BRISK_ROOT/flashinfer-0.6.18
readonly FLASHINFER_CACHE_SEED=$BRISK_ROOT/flashinfer-cache
readonly FLASHINFER_CACHE_MARKER=.tavu52-cache-version
readonly FLASHINFER_AOT_LIBS=$FLASHINFER_CACHE_SEED/0.6.18/110a/cached_ops
readonly FLASHINFER_AOT_MODULES=(
  fp4_quantization_110
  fused_moe_100
  fused_moe_trtllm_sm100
  moe_utils
  sampling
  trtllm_utils
)

readonly TRITON_CACHE_SEED=$BRISK_ROOT/triton-cache
readonly TRITON_CACHE_MARKER=.tavu52-triton-cache-version

readonly VIEW_SUMMARY=/tmp/tavu52-brisk-view.json
readonly VIEW_CONTEXT=320000

log() {
  printf '[tavu-entrypoint] %s\n' "$*"
}

fail() {
  local status=$1
  shift
  printf '[tavu-entrypoint] %s\n' "$*" >&2
  exit "$status"
}

# Text of a cache marker for the log, without line breaks.
marker_text() {
  tr -d '\r\n' <"$1"
}

# Copies the contents of a cache seed over its live folder. The live marker is
# dropped first and written last, so a copy cut short by a crash or a container
# stop is redone at the next start instead of passing for a complete one.
seed_cache() {
  local seed=$1 live=$2 marker=$3
  mkdir -p "$live"
  rm -f "$live/$marker"
  find "$seed" -mindepth 1 -maxdepth 1 ! -name "$marker" -exec cp -a -t "$live" {} +
  cp -a "$seed/$marker" "$live/$marker"
}

# Prints the argument following the last occurrence of an option, or the fallback.
option_value() {
  local option=$1 value=$2 i
  shift 2
  local -a list=("$@")
  for ((i = 0; i + 1 < ${#list[@]}; i++)); do
    if [[ ${list[i]} == "$option" ]]; then
      value=${list[i + 1]}
    fi
  done
  printf '%s' "$value"
}

# --- expected mode ------------------------------------------------------------
TAVU_EXPECTED_MODE=${TAVU_EXPECTED_MODE-multi-concurrency}
case $TAVU_EXPECTED_MODE in
  single-stream | multi-concurrency | custom) ;;
  *) fail 2 "unsupported expected mode: $TAVU_EXPECTED_MODE" ;;
esac
export TAVU_EXPECTED_MODE

TAVU_STARTUP_WARMUP=${TAVU_STARTUP_WARMUP-1}
TAVU_STARTUP_WARMUP_REQUIRED=${TAVU_STARTUP_WARMUP_REQUIRED-1}
TAVU_STARTUP_WARMUP_PREFILL_TARGETS=${TAVU_STARTUP_WARMUP_PREFILL_TARGETS-1145,4521,18041}
TAVU_STARTUP_WARMUP_DECODE_TOKENS=${TAVU_STARTUP_WARMUP_DECODE_TOKENS-32}
TAVU_API_PORT=${TAVU_API_PORT-8005}

# --- serving stack environment (values already set win) -------------------------
export TRANSFORMERS_OFFLINE=${TRANSFORMERS_OFFLINE-1}
export HF_HUB_OFFLINE=${HF_HUB_OFFLINE-1}
export XDG_CACHE_HOME=${XDG_CACHE_HOME-/root/.cache}
export TRITON_CACHE_DIR=${TRITON_CACHE_DIR-/root/.triton}
export FLASHINFER_DISABLE_VERSION_CHECK=${FLASHINFER_DISABLE_VERSION_CHECK-1}
export VLLM_PLE_MMAP=${VLLM_PLE_MMAP-1}
export VLLM_PLE_MMAP_CHUNK=${VLLM_PLE_MMAP_CHUNK-2048}
export VLLM_PLE_MMAP_PINNED=${VLLM_PLE_MMAP_PINNED-1}
export VLLM_PLE_MMAP_PREWARM=${VLLM_PLE_MMAP_PREWARM-0}
export VLLM_PLE_MMAP_WORKERS=${VLLM_PLE_MMAP_WORKERS-32}
export VLLM_PLE_FP8_SHARDS=${VLLM_PLE_FP8_SHARDS-1}
export VLLM_TAVU4_DISABLE_COOP_TOPK=${VLLM_TAVU4_DISABLE_COOP_TOPK-1}
export VLLM_TAVU4_LMHEAD_FP4=${VLLM_TAVU4_LMHEAD_FP4-1}
export VLLM_TAVU4_LMHEAD_FP8=${VLLM_TAVU4_LMHEAD_FP8-1}
export VLLM_SKIP_MEMORY_PROFILE=${VLLM_SKIP_MEMORY_PROFILE-1}
export VLLM_USE_BREAKABLE_CUDAGRAPH=${VLLM_USE_BREAKABLE_CUDAGRAPH-1}
export VLLM_FLASHINFER_MOE_WORKSPACE_MAX_TOKENS=${VLLM_FLASHINFER_MOE_WORKSPACE_MAX_TOKENS-8192}
export VLLM_USE_FLASHINFER_MOE_FP4=${VLLM_USE_FLASHINFER_MOE_FP4-0}
export VLLM_ENABLE_V1_MULTIPROCESSING=${VLLM_ENABLE_V1_MULTIPROCESSING-1}
export VLLM_ALLOW_LONG_MAX_MODEL_LEN=${VLLM_ALLOW_LONG_MAX_MODEL_LEN-1}
export VLLM_ENGINE_READY_TIMEOUT_S=${VLLM_ENGINE_READY_TIMEOUT_S-1800}
export VLLM_CONFIGURE_LOGGING=${VLLM_CONFIGURE_LOGGING-1}
export VLLM_LOGGING_LEVEL=${VLLM_LOGGING_LEVEL-INFO}
export NCCL_IB_DISABLE=${NCCL_IB_DISABLE-1}
export NCCL_NET=${NCCL_NET-Socket}
export NCCL_CUMEM_ENABLE=${NCCL_CUMEM_ENABLE-0}
export NCCL_IGNORE_CPU_AFFINITY=${NCCL_IGNORE_CPU_AFFINITY-1}

# --- Humming kernel package -----------------------------------------------------
humming_manifest=_native/aarch64/manifest.json
if [[ ! -f $HUMMING_SEED/$humming_manifest || ! -f $HUMMING_SEED_DIST_INFO/METADATA ]]; then
  fail 2 "verified Humming $HUMMING_VERSION seed is missing"
fi
if ! cmp -s "$HUMMING_SEED/$humming_manifest" "$SITE_PACKAGES/humming/$humming_manifest" ||
  [[ ! -f $SITE_PACKAGES/$HUMMING_DIST_INFO/METADATA ]]; then
  log "installing verified Humming $HUMMING_VERSION native package"
  rm -rf "${SITE_PACKAGES:?}/humming" "$SITE_PACKAGES"/humming_kernels-*.dist-info
  cp -a "$HUMMING_SEED" "$SITE_PACKAGES/humming"
  cp -a "$HUMMING_SEED_DIST_INFO" "$SITE_PACKAGES/$HUMMING_DIST_INFO"
fi
for artifact in libhumming_launcher.so libcubinpatch.so nvrtc_compile; do
  if [[ ! -e $SITE_PACKAGES/humming/_native/aarch64/$artifact ]]; then
    fail 2 "Humming native artifact is missing: $artifact"
  fi
done
log "Humming native package ready: $HUMMING_VERSION"

# --- Humming JIT cache ------------------------------------------------------------
if [[ ! -f $HUMMING_CACHE_SEED/$HUMMING_CACHE_MARKER ]]; then
  fail 2 "verified Humming cache seed is missing"
fi
if ! cmp -s "$HUMMING_CACHE_SEED/$HUMMING_CACHE_MARKER" "$HUMMING_CACHE_LIVE/$HUMMING_CACHE_MARKER"; then
  log "seeding verified Humming SM110 cache"
  seed_cache "$HUMMING_CACHE_SEED" "$HUMMING_CACHE_LIVE" "$HUMMING_CACHE_MARKER"
fi
log "Humming cache ready: $(marker_text "$HUMMING_CACHE_LIVE/$HUMMING_CACHE_MARKER")"

# --- FlashInfer sources -------------------------------------------------------------
# The kernel cache records the real absolute source paths it was built from. A link
# resolves elsewhere and would invalidate every cached object, so only a real copy
# at the measured path will do.
if [[ -L $FLASHINFER_SOURCE ]]; then
  rm -f "$FLASHINFER_SOURCE"
fi
if [[ ! -d $FLASHINFER_SOURCE/flashinfer ]]; then
  if [[ ! -d $FLASHINFER_FALLBACK/flashinfer ]]; then
    fail 2 "FlashInfer 0.6.18 overlay is missing"
  fi
  log "materializing FlashInfer source at the measured /tmp path"
  # The package folder is the completeness mark checked above, so it is copied
  # aside and renamed into place last: a copy cut short is redone at the next start.
  mkdir -p "$FLASHINFER_SOURCE"
  rm -rf "$FLASHINFER_SOURCE/flashinfer.partial"
  find "$FLASHINFER_FALLBACK" -mindepth 1 -maxdepth 1 ! -name flashinfer -exec cp -a -t "$FLASHINFER_SOURCE" {} +
  cp -a "$FLASHINFER_FALLBACK/flashinfer" "$FLASHINFER_SOURCE/flashinfer.partial"
  mv "$FLASHINFER_SOURCE/flashinfer.partial" "$FLASHINFER_SOURCE/flashinfer"
fi

# --- FlashInfer kernel cache ----------------------------------------------------------
flashinfer_cache_live=$XDG_CACHE_HOME/flashinfer
if [[ -f $FLASHINFER_CACHE_SEED/$FLASHINFER_CACHE_MARKER ]]; then
  if ! cmp -s "$FLASHINFER_CACHE_SEED/$FLASHINFER_CACHE_MARKER" "$flashinfer_cache_live/$FLASHINFER_CACHE_MARKER"; then
    log "seeding verified FlashInfer SM110 cache"
    seed_cache "$FLASHINFER_CACHE_SEED" "$flashinfer_cache_live" "$FLASHINFER_CACHE_MARKER"
  fi
  log "FlashInfer SM110 cache ready: $(marker_text "$flashinfer_cache_live/$FLASHINFER_CACHE_MARKER")"
fi

# --- prebuilt FlashInfer kernels --------------------------------------------------------
# A mismatch ends the script with sha256sum's status.
sha256sum --check "$RUNTIME_DIR/flashinfer-aot.sha256"
# The kernel loader picks up the verified libraries from the AOT folder of the sources
# instead of rebuilding them from 239 translation units.
for module in "${FLASHINFER_AOT_MODULES[@]}"; do
  mkdir -p "$FLASHINFER_SOURCE/flashinfer/data/aot/$module"
  ln -sfn "$FLASHINFER_AOT_LIBS/$module/$module.so" "$FLASHINFER_SOURCE/flashinfer/data/aot/$module/$module.so"
done
# Bounds any remaining small kernel build while the weights occupy the memory.
export MAX_JOBS=2
log "verified FlashInfer SM110 AOT libraries ready"

# --- Triton kernel cache ------------------------------------------------------------------
if [[ ! -f $TRITON_CACHE_SEED/$TRITON_CACHE_MARKER || ! -d $TRITON_CACHE_SEED/cache ]]; then
  fail 2 "verified Triton SM110 cache seed is missing"
fi
if ! cmp -s "$TRITON_CACHE_SEED/$TRITON_CACHE_MARKER" "$TRITON_CACHE_DIR/$TRITON_CACHE_MARKER" ||
  [[ ! -d $TRITON_CACHE_DIR/cache ]]; then
  log "seeding verified Triton SM110 cache"
  seed_cache "$TRITON_CACHE_SEED" "$TRITON_CACHE_DIR" "$TRITON_CACHE_MARKER"
fi
if ! cmp -s "$TRITON_CACHE_SEED/$TRITON_CACHE_MARKER" "$TRITON_CACHE_DIR/$TRITON_CACHE_MARKER"; then
  fail 2 "Triton cache seed marker does not match"
fi
log "Triton cache ready: $(marker_text "$TRITON_CACHE_DIR/$TRITON_CACHE_MARKER")"

# --- module path ----------------------------------------------------------------------------
module_path=$BRISK_ROOT/live-site-packages:$FLASHINFER_SOURCE:$RUNTIME_DIR:/tmp:$SITE_PACKAGES
if [[ -n ${PYTHONPATH:-} ]]; then
  module_path+=:$PYTHONPATH
fi
export PYTHONPATH=$module_path

# --- 320K view ------------------------------------------------------------------------------
# Always built for the full 320000 tokens; the served context is --max-model-len.
# The head patch loaded at interpreter start logs through the serving stack, whose
# log handler writes to standard output; with its logging left unconfigured the
# summary file holds the builder's JSON line alone.
VLLM_CONFIGURE_LOGGING=0 "$VENV_PYTHON" "$RUNTIME_DIR/prepare-320k-view.py" \
  --model /model --root "$BRISK_ROOT" --context "$VIEW_CONTEXT" >"$VIEW_SUMMARY"

# --- server arguments -----------------------------------------------------------------------
if (($# == 0)); then
  set -- \
    /model \
    --served-model-name tavu-5.2-brisk \
    --host 0.0.0.0 \
    --port "$TAVU_API_PORT" \
    --trust-remote-code \
    --enable-auto-tool-choice \
    --tool-call-parser tavu3_coder \
    --reasoning-parser tavu3 \
    --override-generation-config '{"temperature":0.3,"top_p":0.95,"top_k":20}' \
    --tensor-parallel-size 1 \
    --pipeline-parallel-size 1 \
    --hf-config-path "$BRISK_ROOT/config-320k" \
    --max-model-len 320000 \
    --gpu-memory-utilization 0.30 \
    --max-num-batched-tokens 8704 \
    --max-num-seqs 8 \
    --kv-cache-memory-bytes 13743895347 \
    --block-size 1600 \
    --no-enable-prefix-caching \
    --mamba-ssm-cache-dtype bfloat16 \
    --speculative-config '{"method":"mtp","model":"/opt/tavu52-brisk/model-320k","num_speculative_tokens":16,"index_share_for_mtp_iteration":true}' \
    --compilation-config '{"mode":3,"cudagraph_mode":"FULL_DECODE_ONLY","cudagraph_num_of_warmups":1,"cudagraph_capture_sizes":[1,17],"cache_dir":"/root/.cache/vllm/torch_compile_cache/37c91725cc"}' \
    --no-enable-flashinfer-autotune \
    --moe-backend auto
fi

context=$(option_value --max-model-len 320000 "$@")
batch=$(option_value --max-num-batched-tokens 8704 "$@")
kv_bytes=$(option_value --kv-cache-memory-bytes 13743895347 "$@")
speculative_config=$(option_value --speculative-config '' "$@")
compilation_config=$(option_value --compilation-config '' "$@")
served_model_name=$(option_value --served-model-name tavu-5.2-brisk "$@")

# The byte count is checked before it reaches shell arithmetic, which would evaluate
# arbitrary expressions and read leading zeros as octal.
if [[ $kv_bytes =~ ^[0-9]{1,18}$ ]]; then
  kv_gib=$((10#$kv_bytes / 1073741824))
else
  kv_gib=unknown
fi
mtp=0
pattern='"num_speculative_tokens"[[:space:]]*:[[:space:]]*([0-9]+)'
if [[ $speculative_config =~ $pattern ]]; then
  mtp=${BASH_REMATCH[1]}
fi
index_share=off
pattern='"index_share_for_mtp_iteration"[[:space:]]*:[[:space:]]*true'
if [[ $speculative_config =~ $pattern ]]; then
  index_share=on
fi
graph=unknown
pattern='"cudagraph_mode"[[:space:]]*:[[:space:]]*"([^"]*)"'
if [[ $compilation_config =~ $pattern ]]; then
  graph=${BASH_REMATCH[1]}
fi
workspace=${VLLM_FLASHINFER_MOE_WORKSPACE_MAX_TOKENS:-$batch}

log "starting Tavu5.2 Brisk: context=$context mtp=$mtp index_share=$index_share kv=${kv_gib}GiB batch=$batch workspace=$workspace graph=$graph"

if [[ $TAVU_STARTUP_WARMUP != 1 ]]; then
  # The image's launcher preloads the platform's CUDA driver library; the stack's
  # inner executable would not.
  exec "$VLLM_LAUNCHER" serve "$@"
fi

# --- server under startup warm-up ---------------------------------------------------------------
# Kept for running this entrypoint on its own. The compose wrapper runs it with
# TAVU_STARTUP_WARMUP=0 and supervises the warm-up itself.
server_pid=""
warmup_pid=""
stopping=""

# shellcheck disable=SC2317  # runs from the signal trap
forward_stop() {
  stopping=1
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
  fi
  if [[ -n $warmup_pid ]]; then
    kill -TERM "$warmup_pid" 2>/dev/null || true
  fi
}

# Waits for one child to end and returns its status. A forwarded signal interrupts
# `wait` while the child still runs; the wait then goes on.
wait_for_child() {
  local pid=$1 status
  while :; do
    status=0
    wait "$pid" || status=$?
    if ((status > 128)) && kill -0 "$pid" 2>/dev/null; then
      continue
    fi
    return "$status"
  done
}

"$VLLM_LAUNCHER" serve "$@" &
server_pid=$!
trap forward_stop TERM INT HUP

"$VENV_PYTHON" "$RUNTIME_DIR/startup-warmup.py" \
  --base-url "http://127.0.0.1:$TAVU_API_PORT" \
  --model "$served_model_name" \
  --decode-tokens "$TAVU_STARTUP_WARMUP_DECODE_TOKENS" \
  --prefill-targets "$TAVU_STARTUP_WARMUP_PREFILL_TARGETS" &
warmup_pid=$!

while :; do
  finished=""
  status=0
  wait -n -p finished "$server_pid" "$warmup_pid" || status=$?
  if [[ -n ${finished:-} ]]; then
    break
  fi
  if ((status == 127)); then
    # Nothing left to wait for: both children are gone without a report.
    finished=$server_pid
    break
  fi
done

if [[ -n $stopping ]]; then
  # A stop reached both children during the warm-up. Which one ended first
  # says nothing then: both may have ended before this shell looked, and
  # `wait -n` names the first started rather than the first to end. The
  # outcome is the server's status, whatever the order.
  if [[ $finished == "$server_pid" ]]; then
    wait_for_child "$warmup_pid" || true
  else
    status=0
    wait_for_child "$server_pid" || status=$?
  fi
  printf '[tavu-entrypoint] stopped during startup warmup (status=%s)\n' "$status" >&2
  if ((status == 0)); then
    status=1
  fi
  exit "$status"
fi

if [[ $finished == "$server_pid" ]]; then
  server_pid=""
  kill -TERM "$warmup_pid" 2>/dev/null || true
  wait_for_child "$warmup_pid" || true
  printf '[tavu-entrypoint] vLLM exited before startup warmup completed (status=%s)\n' "$status" >&2
  if ((status == 0)); then
    status=1
  fi
  exit "$status"
fi
warmup_pid=""

if ((status != 0)); then
  printf '[tavu-entrypoint] startup warmup failed; service will remain available\n' >&2
  if [[ $TAVU_STARTUP_WARMUP_REQUIRED == 1 ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait_for_child "$server_pid" || true
    exit 1
  fi
else
  log "startup warmup passed"
fi

status=0
wait_for_child "$server_pid" || status=$?
trap - TERM INT HUP
exit "$status"
