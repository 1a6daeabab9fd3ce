#!/usr/bin/env bash
# Side-by-side comparison, run by hand: the real program (headless) against
# reference servers and floors, in one run, on the same one server core, with
# the load generators on other cores. Every row runs ROUNDS times in
# alternating order (project, reference, project, reference, ...); the table
# gives the medians of the raw figures and the median of the per-round ratios.
#
#   bench/compare.sh [--quick]
#
# --quick: short runs, one round (a smoke test); the full run takes about 11
# minutes. Settings from the environment: BENCH_SERVER_CPU (default 2),
# BENCH_LOAD_CPUS (default 4-11), BENCH_PORT_BASE (default 27400; moved on
# while taken), BENCH_DURATION (seconds per load run), BENCH_ROUNDS,
# BENCH_KEEP=1 keeps the work folder, BENCH_PROGRAM=path measures that
# program file instead of the one built here (an older build, for a before
# and after). The references and load tools
# (bench_hello, bench_fsync_floor, bench_http_writers, bench_ui_fanout,
# bench_start_probe) link Boost alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done
if [[ $quick -eq 1 ]]; then
  dur=${BENCH_DURATION:-3} rounds=${BENCH_ROUNDS:-1} starts=5 fan_rounds=40 floor_dur=2
else
  dur=${BENCH_DURATION:-10} rounds=${BENCH_ROUNDS:-3} starts=20 fan_rounds=200 floor_dur=4
fi
server_cpu=${BENCH_SERVER_CPU:-2}
load_cpus=${BENCH_LOAD_CPUS:-4-11}
port_base=${BENCH_PORT_BASE:-27400}
# wrk gets a thread per load CPU (up to 8), so it is not what limits a row.
wrk_threads=$(taskset -c "$load_cpus" nproc)
((wrk_threads > 8)) && wrk_threads=8
wrk_conns=64

# --- tools -------------------------------------------------------------------
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v curl >/dev/null || need+=(curl)
if [[ ${#need[@]} -gt 0 ]]; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq && "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

build=$root/build-bench
echo "building the Release tree in $build ..."
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMVALE_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target brimvale bench_hello bench_fsync_floor bench_http_writers bench_ui_fanout \
  bench_start_probe >/dev/null

# --- work folder, panel files ------------------------------------------------
work=$(mktemp -d /tmp/brimvale-compare.XXXXXX)
declare -A pid_of=()
cleanup() {
  local p
  for p in "${pid_of[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pid_of[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -f $work/nginx/nginx.pid ]] && "$nginx_bin" -c "$work/nginx/nginx.conf" -s stop 2>/dev/null || true
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# nginx's worker runs as an unprivileged user: it must be able to read the
# panel files, or it answers 403 and the comparison is void.
chmod 755 "$work"
mkdir -p "$work/bin" "$work/nginx" "$work/res"
# The program serves the panel from desktop-ui/dist beside its executable
# (a copy here, so the build tree is left alone).
cp "${BENCH_PROGRAM:-$build/brimvale}" "$work/bin/brimvale"
panel=$work/bin/desktop-ui/dist
mkdir -p "$panel/assets"
echo '<!doctype html><title>bench</title>' >"$panel/index.html"
head -c 49152 /dev/urandom | base64 -w 0 >"$panel/assets/file64k.js"
head -c 786432 /dev/urandom | base64 -w 0 >"$panel/assets/file1m.js"
chmod -R a+rX "$work/bin"
b=$work/bin/brimvale

# --- servers -----------------------------------------------------------------
# Other programs on this machine may hold ports (the block stays below the
# ephemeral range, where client sockets would take them): move it until all of
# its ports are free.
ports_free() {
  local p
  for p in $(seq "$1" $(($1 + 31))); do
    ss -Htan "sport = :$p" | grep -q . && return 1
  done
  return 0
}
for _ in $(seq 1 40); do
  ports_free "$port_base" && break
  port_base=$((port_base + 50))
done
ports_free "$port_base" || { echo "no free block of ports found" >&2; exit 1; }
port_ours=$port_base port_ours1k=$((port_base + 1)) port_ours5k=$((port_base + 2))
port_hello=$((port_base + 10)) port_hello_body=$((port_base + 11)) port_nginx=$((port_base + 20))
port_start=$((port_base + 30))

# Env of a headless start on PORT with data in DIR: nothing reaches outside.
ours_env() {  # name port data_dir
  mkdir -p "$work/run-$1" "$work/home-$1" && chmod 700 "$work/run-$1"
  echo BRIMVALE_HEADLESS=1 BRIMVALE_PORT="$2" BRIMVALE_DATA_DIR="$3" XDG_RUNTIME_DIR="$work/run-$1" \
    HOME="$work/home-$1" BRIMVALE_RELAY_URL=off BRIMVALE_OTA_URL=http://127.0.0.1:9/m.json BRIMVALE_NETWORK_FETCH=off
}

wait_200() {  # url
  for _ in $(seq 1 2000); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.01
  done
  echo "no 200 from $1" >&2
  return 1
}

start_ours() {  # name port data_dir
  # shellcheck disable=SC2046
  env $(ours_env "$1" "$2" "$3") taskset -c "$server_cpu" "$b" >>"$work/log-$1" 2>&1 &
  pid_of[$1]=$!
  wait_200 "http://127.0.0.1:$2/api/health"
  # The answer must come from this start, not from another program.
  curl -s "http://127.0.0.1:$2/api/health" | grep -qF "\"dataDir\":\"$3\"" ||
    { echo "FATAL: port $2 is not served by the program started on $3" >&2; exit 1; }
}

stop_server() {  # name
  kill -INT "${pid_of[$1]}" 2>/dev/null || true
  wait "${pid_of[$1]}" 2>/dev/null || true
  unset "pid_of[$1]"
}

start_hello() {  # name port [body_file]
  taskset -c "$server_cpu" "$build/bench_hello" "$2" 1 ${3:+"$3"} >>"$work/log-$1" 2>&1 &
  pid_of[$1]=$!
  wait_200 "http://127.0.0.1:$2/"
}

start_nginx() {
  local types=""
  [[ -f /etc/nginx/mime.types ]] && types="include /etc/nginx/mime.types;"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  $types
  sendfile on;
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$port_nginx; root $panel; }
}
CONF
  taskset -c "$server_cpu" "$nginx_bin" -c "$work/nginx/nginx.conf" -g 'daemon on;'
  wait_200 "http://127.0.0.1:$port_nginx/index.html"
}

nginx_pids() {
  local master
  master=$(cat "$work/nginx/nginx.pid")
  echo "$master" "$(ps --ppid "$master" -o pid= 2>/dev/null | tr -s " \n" " ")"
}

# Answers 200 with exactly BYTES bytes (any size when BYTES is empty).
expect() {  # url [bytes]
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$1")
  if [[ ${got%% *} != 200 || (-n ${2:-} && ${got#* } != "$2") ]]; then
    echo "FATAL: $1 answers '$got', not 200${2:+ with $2 bytes}: the comparison would be void" >&2
    exit 1
  fi
  echo "${got#* }"
}

echo "starting the servers (server CPU $server_cpu, load CPUs $load_cpus) ..."
mkdir -p "$work/data-first" "$work/data-1k"
start_ours ours "$port_ours" "$work/data-first"
# The state files at 1,000 and 5,000 to-dos, seeded through the API.
echo "seeding 1,000 and 5,000 to-dos through the HTTP API ..."
start_ours ours1k "$port_ours1k" "$work/data-1k"
taskset -c "$load_cpus" "$build/bench_http_writers" "$port_ours1k" 16 seed 1000 >/dev/null
stop_server ours1k
cp -a "$work/data-1k" "$work/data-5k"
start_ours ours5k "$port_ours5k" "$work/data-5k"
taskset -c "$load_cpus" "$build/bench_http_writers" "$port_ours5k" 16 seed 4000 >/dev/null
start_ours ours1k "$port_ours1k" "$work/data-1k"
curl -s -o "$work/state-1k.json" "http://127.0.0.1:$port_ours1k/api/state"
start_hello hello "$port_hello"
start_hello hello_body "$port_hello_body" "$work/state-1k.json"
start_nginx

size_first=$(stat -c %s "$work/data-first/state.json")
size_1k=$(stat -c %s "$work/data-1k/state.json")
size_5k=$(stat -c %s "$work/data-5k/state.json")
state_1k_bytes=$(stat -c %s "$work/state-1k.json")
echo "state.json: first run $size_first B, 1,000 to-dos $size_1k B, 5,000 to-dos $size_5k B"

# Every server answers 200 with the right bytes before anything is timed.
health_bytes=$(expect "http://127.0.0.1:$port_ours/api/health")
state_bytes=$(expect "http://127.0.0.1:$port_ours/api/state")
health_5k_bytes=$(expect "http://127.0.0.1:$port_ours5k/api/health")
state_1k_now=$(expect "http://127.0.0.1:$port_ours1k/api/state")
echo "  answers: /api/health $health_bytes B, /api/state $state_bytes B, /api/health at 5,000 to-dos" \
  "$health_5k_bytes B, /api/state at 1,000 to-dos $state_1k_now B (hello serves $state_1k_bytes B)"
_=$(expect "http://127.0.0.1:$port_hello/" 14)
_=$(expect "http://127.0.0.1:$port_hello_body/" "$state_1k_bytes")
for f in file64k.js:65536 file1m.js:1048576; do
  _=$(expect "http://127.0.0.1:$port_ours/assets/${f%%:*}" "${f#*:}")
  _=$(expect "http://127.0.0.1:$port_nginx/assets/${f%%:*}" "${f#*:}")
done
for name in ours ours1k ours5k; do
  echo "  $name: pid ${pid_of[$name]}, $(grep Cpus_allowed_list "/proc/${pid_of[$name]}/status" | tr -s '\t' ' ')"
done
echo "  hello: 1 thread; nginx: worker_processes 1, sendfile on, access_log off; all on CPU $server_cpu"

# --- measuring ---------------------------------------------------------------
hz=$(getconf CLK_TCK)
cpu_ticks() {  # pid... -> user+system ticks of all their threads
  local p sum=0 t
  for p in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}

# One wrk run against URL while PIDS serve it. Prints
# "rps p99_ms server_core_use wrk_use_per_thread errors".
wrk_run() {  # url pid...
  local url=$1 before after out times
  shift
  before=$(cpu_ticks "$@")
  out=$work/wrk.out
  times=$( { TIMEFORMAT='%U %S %R'; time taskset -c "$load_cpus" wrk -t$wrk_threads -c$wrk_conns -d"${dur}s" \
    --latency "$url" >"$out" 2>&1; } 2>&1)
  after=$(cpu_ticks "$@")
  awk -v t="$times" -v b="$before" -v a="$after" -v hz="$hz" -v th=$wrk_threads '
    /Requests\/sec/ {r = $2}
    /^ +99%/ {p = $2}
    /Non-2xx|Socket errors/ {e = e $0 ";"}
    END {
      if (p ~ /us$/) {sub(/us/, "", p); p /= 1000} else if (p ~ /ms$/) {sub(/ms/, "", p)} else if (p ~ /s$/) {sub(/s/, "", p); p *= 1000}
      split(t, x, " ")
      if (e == "") e = "none"
      gsub(/ +/, "_", e)
      printf "%.0f %.3f %.2f %.2f %s\n", r, p, (a - b) / hz / x[3], (x[1] + x[2]) / x[3] / th, e
    }' "$out"
}

# Records one round of a row: project figure, reference figure.
record() { echo "$2 $3" >>"$work/res/$1"; }
# Saturation notes: name, server core use, wrk use.
note_cpu() { echo "$1 $2 $3 $4" >>"$work/res/cpu"; }

wrk_pair() {  # row project_url "project pids" reference_url "reference pids"
  local row=$1
  # shellcheck disable=SC2086
  read -r p_rps p_p99 p_srv p_wrk p_err < <(wrk_run "$2" $3)
  # shellcheck disable=SC2086
  read -r r_rps r_p99 r_srv r_wrk r_err < <(wrk_run "$4" $5)
  record "$row" "$p_rps" "$r_rps"
  note_cpu "$row:project" "$p_srv" "$p_wrk" "$p_err"
  note_cpu "$row:reference" "$r_srv" "$r_wrk" "$r_err"
  printf '  %-22s project %8s rps p99 %7s ms (core %s, wrk %s/thread, errors %s) | reference %8s rps p99 %7s ms (core %s, wrk %s/thread, errors %s)\n' \
    "$row" "$p_rps" "$p_p99" "$p_srv" "$p_wrk" "$p_err" "$r_rps" "$r_p99" "$r_srv" "$r_wrk" "$r_err"
}

writers() {  # port conns -> "ops ops_per_s p50 p99 errors"
  taskset -c "$load_cpus" "$build/bench_http_writers" "$1" "$2" "$dur"
}
floor() {  # size seconds -> "size ops_per_s p50 p99"
  mkdir -p "$work/floor"
  taskset -c "$server_cpu" "$build/bench_fsync_floor" "$work/floor" "$2" "$1"
}

start_probe() {  # port args... -> "median min max rss_kib"
  local port=$1
  shift
  taskset -c "$load_cpus" "$build/bench_start_probe" "$port" "$starts" 2000 "$server_cpu" -- "$@"
}
mkdir -p "$work/data-start"
start_env=$(ours_env start "$port_start" "$work/data-start")
# One start first, so every timed start finds the first-run state on disk.
# shellcheck disable=SC2086
env $start_env "$build/bench_start_probe" "$port_start" 1 0 "$server_cpu" -- "$b" >/dev/null

ours_pid=${pid_of[ours]}
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds"
  wrk_pair health "http://127.0.0.1:$port_ours/api/health" "$ours_pid" "http://127.0.0.1:$port_hello/" \
    "${pid_of[hello]}"
  wrk_pair state "http://127.0.0.1:$port_ours/api/state" "$ours_pid" "http://127.0.0.1:$port_hello/" "${pid_of[hello]}"
  wrk_pair file64k "http://127.0.0.1:$port_ours/assets/file64k.js" "$ours_pid" \
    "http://127.0.0.1:$port_nginx/assets/file64k.js" "$(nginx_pids)"
  wrk_pair file1m "http://127.0.0.1:$port_ours/assets/file1m.js" "$ours_pid" \
    "http://127.0.0.1:$port_nginx/assets/file1m.js" "$(nginx_pids)"

  read -r _ w1_rate w1_p50 w1_p99 w1_err < <(writers "$port_ours" 1)
  read -r _ f_rate f_p50 f_p99 < <(floor "$size_first" "$dur")
  read -r _ w16_rate w16_p50 w16_p99 w16_err < <(writers "$port_ours" 16)
  record write1 "$w1_rate" "$f_rate"
  record write16 "$w16_rate" "$f_rate"
  record write16_p99 "$w16_p99" "$w1_p99"
  printf '  %-22s 1 writer %s ops/s p50 %s p99 %s ms (errors %s) | 16 writers %s ops/s p50 %s p99 %s ms (errors %s) | floor %s B: %s ops/s p50 %s p99 %s ms\n' \
    writes "$w1_rate" "$w1_p50" "$w1_p99" "$w1_err" "$w16_rate" "$w16_p50" "$w16_p99" "$w16_err" "$size_first" \
    "$f_rate" "$f_p50" "$f_p99"

  # /api/state with one writer at full speed, then with none.
  taskset -c "$load_cpus" "$build/bench_http_writers" "$port_ours" 1 $((dur + 2)) >"$work/bg-writer.out" &
  bg=$!
  sleep 1
  read -r s_w_rps s_w_p99 s_w_srv s_w_wrk s_w_err < <(wrk_run "http://127.0.0.1:$port_ours/api/state" "$ours_pid")
  wait "$bg"
  read -r s_n_rps s_n_p99 s_n_srv s_n_wrk s_n_err < <(wrk_run "http://127.0.0.1:$port_ours/api/state" "$ours_pid")
  record state_writer "$s_w_rps" "$s_n_rps"
  note_cpu state_writer:project "$s_w_srv" "$s_w_wrk" "$s_w_err"
  note_cpu state_writer:reference "$s_n_srv" "$s_n_wrk" "$s_n_err"
  printf '  %-22s with a writer %s rps p99 %s ms (writer: %s) | none %s rps p99 %s ms\n' state+writer "$s_w_rps" \
    "$s_w_p99" "$(awk '{print $2 " ops/s"}' "$work/bg-writer.out")" "$s_n_rps" "$s_n_p99"

  wrk_pair health@5k "http://127.0.0.1:$port_ours5k/api/health" "${pid_of[ours5k]}" \
    "http://127.0.0.1:$port_ours/api/health" "$ours_pid"
  wrk_pair state@1k "http://127.0.0.1:$port_ours1k/api/state" "${pid_of[ours1k]}" \
    "http://127.0.0.1:$port_hello_body/" "${pid_of[hello_body]}"
  read -r _ k_rate k_p50 k_p99 k_err < <(writers "$port_ours1k" 1)
  read -r _ fk_rate fk_p50 fk_p99 < <(floor "$size_1k" "$dur")
  record write@1k "$k_p50" "$fk_p50"
  printf '  %-22s 1 writer %s ops/s p50 %s p99 %s ms (errors %s) | floor %s B: %s ops/s p50 %s p99 %s ms\n' \
    write@1k "$k_rate" "$k_p50" "$k_p99" "$k_err" "$size_1k" "$fk_rate" "$fk_p50" "$fk_p99"

  for n in 100 500; do
    read -r _ fan_p50 fan_p99 fan_ack fan_rounds_done < <(BENCH_CLIENT_THREADS=4 taskset -c "$load_cpus" \
      "$build/bench_ui_fanout" "$port_ours" "$n" "$fan_rounds")
    read -r _ _ ff_p50 ff_p99 < <(floor "$size_first" "$floor_dur")
    record fanout$n "$fan_p99" "$ff_p99"
    printf '  %-22s receipt p50 %s p99 %s ms, ack p99 %s ms (%s rounds) | bare save %s B p50 %s p99 %s ms\n' \
      "fan-out $n" "$fan_p50" "$fan_p99" "$fan_ack" "$fan_rounds_done" "$size_first" "$ff_p50" "$ff_p99"
  done

  # shellcheck disable=SC2086
  read -r st_med st_min st_max st_rss < <(env $start_env taskset -c "$load_cpus" "$build/bench_start_probe" \
    "$port_start" "$starts" 2000 "$server_cpu" -- "$b")
  read -r sh_med sh_min sh_max sh_rss < <(taskset -c "$load_cpus" "$build/bench_start_probe" "$port_start" \
    "$starts" 2000 "$server_cpu" -- "$build/bench_hello" "$port_start" 1)
  record start "$st_med" "$sh_med"
  record rss "$st_rss" "$sh_rss"
  printf '  %-22s project median %s ms (%s..%s), RSS %s KiB | hello median %s ms (%s..%s), RSS %s KiB\n' start-up \
    "$st_med" "$st_min" "$st_max" "$st_rss" "$sh_med" "$sh_min" "$sh_max" "$sh_rss"
done

# --- table -------------------------------------------------------------------
# row|label|unit|kind|bound   kind: ge/le compare the ratio, dle the
# difference project - reference, abs the project figure alone.
rows=(
  "health|GET /api/health vs hello 1 thread|rps|ge|0.8"
  "state|GET /api/state vs hello|rps|ge|0.6"
  "file64k|64 KiB panel file vs nginx 1 worker|rps|ge|0.8"
  "file1m|1 MiB panel file vs nginx 1 worker|rps|ge|0.8"
  "write1|durable writes, 1 writer vs fsync floor|ops/s|ge|0.85"
  "write16|16 writers vs 1-writer floor|ops/s|ge|1.5"
  "write16_p99|p99 at 16 writers vs 1 writer|ms|le|5"
  "state_writer|/api/state with a writer vs none|rps|ge|0.8"
  "health@5k|/api/health 5,000 to-dos vs first run|rps|ge|0.9"
  "state@1k|/api/state 1,000 to-dos vs hello same bytes|rps|ge|0.8"
  "write@1k|write p50 at 1,000 to-dos vs floor|ms|dle|0.5"
  "fanout100|fan-out 100 /ws/ui p99 vs bare save|ms|dle|2"
  "fanout500|fan-out 500 /ws/ui p99 vs bare save|ms|dle|5"
  "start|start-up exec to first 200 vs hello|ms|le|6"
  "rss|idle RSS 2 s after start (vs hello)|KiB|abs|15360"
)
echo
echo "Figures per core: every server runs on CPU $server_cpu alone; load from CPUs $load_cpus" \
  "(wrk -t$wrk_threads -c$wrk_conns -d${dur}s); $rounds round(s), medians."
printf '%-46s %12s %12s %10s %10s %s\n' row project reference ratio target result
for spec in "${rows[@]}"; do
  IFS='|' read -r row label unit kind bound <<<"$spec"
  [[ -f $work/res/$row ]] || continue
  awk -v label="$label" -v unit="$unit" -v kind="$kind" -v bound="$bound" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {t = a[j]; a[j] = a[j - 1]; a[j - 1] = t}
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { n++; p[n] = $1; r[n] = $2; q[n] = ($2 > 0 ? $1 / $2 : 0); d[n] = $1 - $2 }
    END {
      mp = median(p, n); mr = median(r, n); mq = median(q, n); md = median(d, n)
      fmt = (unit == "ms") ? "%.3f" : "%.0f"
      if (kind == "ge") { ok = mq >= bound; shown = sprintf("%.2f", mq); tgt = ">= " bound }
      else if (kind == "le") { ok = mq <= bound; shown = sprintf("%.2f", mq); tgt = "<= " bound "x" }
      else if (kind == "dle") { ok = md <= bound; shown = sprintf("%+.3f", md); tgt = "<= +" bound " ms" }
      else { ok = mp <= bound; shown = sprintf("%.2f", mq); tgt = "<= " bound / 1024 " MiB" }
      printf "%-46s %12s %12s %10s %10s %s\n", label, sprintf(fmt " %s", mp, unit), sprintf(fmt, mr), shown, tgt,
        ok ? "pass" : "FAIL"
    }' "$work/res/$row"
done

# A run whose server core was not busy while wrk's threads were measures the
# load generator, not the server.
echo
echo "Saturation check (server core use, wrk use per thread; medians over rounds):"
awk '
  { k = $1; n[k]++; s[k, n[k]] = $2; w[k, n[k]] = $3; if ($4 != "none") e[k] = e[k] " " $4; if ($2 < 0.85) low[k]++ }
  function med(arr, key, m,   i, j, t, a) {
    for (i = 1; i <= m; i++) a[i] = arr[key, i]
    for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {t = a[j]; a[j] = a[j - 1]; a[j - 1] = t}
    return a[int((m + 1) / 2)]
  }
  END {
    for (k in n) {
      sc = med(s, k, n[k]); wc = med(w, k, n[k])
      verdict = sc >= 0.85 ? "server-bound" : (wc >= 0.7 ? "LOAD-GENERATOR-BOUND: the row is void" : "neither saturated (other load on the core?)")
      printf "  %-24s core %.2f  wrk %.2f/thread  %s%s%s\n", k, sc, wc, verdict,
        (k in low) ? sprintf("  (%d of %d rounds with the core under 0.85)", low[k], n[k]) : "", (k in e) ? "  errors:" e[k] : ""
    }
  }' "$work/res/cpu" | sort
