#!/usr/bin/env bash
# Start-up benchmark, run by hand: median time from exec to the first 200 of
# /api/health over 20 headless starts, and the idle resident memory after start.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target brimvale >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" && chmod 700 "$work/run"
port=28690
times=()
for i in $(seq 1 20); do
  start=$(date +%s%N)
  BRIMVALE_PORT=$port BRIMVALE_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/run" BRIMVALE_RELAY_URL=off \
    BRIMVALE_OTA_URL=http://127.0.0.1:9/m.json BRIMVALE_HEADLESS=1 ./build/brimvale 2>/dev/null &
  pid=$!
  until curl -fs -o /dev/null "http://127.0.0.1:$port/api/health"; do sleep 0.002; done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
  if [[ $i -eq 20 ]]; then
    sleep 2
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  fi
  kill -INT $pid; wait $pid || true
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "start to first /api/health 200: median ${median} us over 20 starts"
echo "idle resident memory after start: ${rss} KiB"
