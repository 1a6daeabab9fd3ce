#!/usr/bin/env bash
# Load benchmark, run by hand: GET /api/state and a 64 KiB panel file from the
# local server, against a minimal Beast "hello" server and nginx serving the
# same file, all on 127.0.0.1 in one run. Prints requests/s, p99 and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if [[ ${#need[@]} -gt 0 ]]; then
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq && "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target bench_server bench_hello >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
# nginx's workers run as an unprivileged user: they must be able to read the
# files, or nginx answers 403 and the comparison is void.
chmod 755 "$work"
mkdir -p "$work/panel/assets" "$work/data" "$work/nginx"
head -c 65536 /dev/urandom | base64 -w 0 | head -c 65536 > "$work/panel/assets/file.js"
echo '<!doctype html><title>bench</title>' > "$work/panel/index.html"
threads=$(nproc)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:28602; root $work/panel; }
}
CONF
./build/bench_server 28600 "$threads" "$work/panel" "$work/data" &
./build/bench_hello 28601 "$threads" &
nginx -c "$work/nginx/nginx.conf" -g 'daemon on;'
sleep 1
chmod -R a+rX "$work/panel"
# Both must serve the real file before anything is timed.
for port in 28600 28602; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/assets/file.js")
  [[ $got == "200 65536" ]] || { echo "port $port answers '$got' for the file, not 200 with 65536 bytes" >&2; exit 1; }
done

run() {  # url -> "rps p99_ms"
  wrk -t4 -c64 -d10s --latency "$1" | awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {
    if (p ~ /ms$/) {sub(/ms/,"",p)} else if (p ~ /us$/) {sub(/us/,"",p); p=p/1000} else if (p ~ /s$/) {sub(/s/,"",p); p=p*1000}
    print r, p}'
}
read -r state_rps state_p99 < <(run http://127.0.0.1:28600/api/state)
read -r hello_rps hello_p99 < <(run http://127.0.0.1:28601/)
read -r file_rps file_p99 < <(run http://127.0.0.1:28600/assets/file.js)
read -r nginx_rps nginx_p99 < <(run http://127.0.0.1:28602/assets/file.js)
nginx -c "$work/nginx/nginx.conf" -s stop || true
printf '%-28s %12s %10s\n' target req/s p99_ms
printf '%-28s %12s %10s\n' "/api/state" "$state_rps" "$state_p99"
printf '%-28s %12s %10s\n' "hello (Beast)" "$hello_rps" "$hello_p99"
printf '%-28s %12s %10s\n' "64 KiB panel file" "$file_rps" "$file_p99"
printf '%-28s %12s %10s\n' "64 KiB file (nginx)" "$nginx_rps" "$nginx_p99"
awk -v a="$state_rps" -v b="$hello_rps" -v c="$file_rps" -v d="$nginx_rps" \
  'BEGIN {printf "state/hello %.2f  file/nginx %.2f\n", a/b, c/d}'
