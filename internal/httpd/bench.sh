#!/usr/bin/env bash
# Load test of the HTTPS server beside nginx on the same machine: h2load (HTTP/2) and wrk
# (HTTP/1.1), 50 concurrent clients, against a small handler and a 1 KB static file, nginx
# serving the same file. Prints requests per second, p99 latency and our share of nginx's
# throughput. Then (unless ABUSE=0) the clients that misbehave or wait: idle keep-alive
# connections, HTTP/2 streams that read nothing or never send their body, and 10,000 idle
# connections beside 2,000 event streams; for each, what a new client waits for a small
# answer, the server's threads and memory, and the memory once the clients have gone. Not
# run by the tests.
#
#   internal/httpd/bench.sh [build-dir]     (default: build; needs httpd_benchserver built)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
server=$build/internal/httpd/httpd_benchserver
[[ -x $server ]] || { echo "bench: build $server first (ninja -C $build httpd_benchserver)" >&2; exit 1; }
for tool in h2load wrk nginx openssl; do
  command -v $tool >/dev/null || { echo "bench: $tool missing (scripts/setup installs it)" >&2; exit 1; }
done

clients=${CLIENTS:-50}
seconds=${SECONDS_PER_RUN:-10}
ours=127.0.0.1:${OUR_PORT:-18443}
theirs=127.0.0.1:${NGINX_PORT:-18444}

# Something else on either port would be measured in place of the servers started here.
for addr in "$ours" "$theirs"; do
  if (exec 3<>"/dev/tcp/${addr%:*}/${addr##*:}") 2>/dev/null; then
    echo "bench: $addr is taken by another program; set OUR_PORT / NGINX_PORT" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
chmod 644 "$tmp/key.pem"
mkdir -p "$tmp/www/static"
head -c 1024 /dev/zero | tr '\0' 'x' >"$tmp/www/static/file.txt"

cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;  # the default 1000 would end the benchmark's connections
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  types { text/plain txt; }
  server {
    listen $theirs ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    root $tmp/www;
  }
}
CONF

# Every client of the benchmark comes from one address: no cap on its connections.
MAX_PER_CLIENT=-1 "$server" "$ours" "$tmp/cert.pem" "$tmp/key.pem" "$tmp/www/static" &
pids+=($!)
nginx -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
for url in "https://$ours/hello" "https://$theirs/static/file.txt"; do
  for _ in $(seq 50); do curl -sk -o /dev/null "$url" && break; sleep 0.1; done
done
# The listeners must be the processes started above (nginx's workers are its children).
owns() {
  local port=$1 pid=$2
  ss -ltnpH "sport = :$port" | grep -q "pid=$pid," && return 0
  for child in $(pgrep -P "$pid"); do
    ss -ltnpH "sport = :$port" | grep -q "pid=$child," && return 0
  done
  return 1
}
owns "${ours##*:}" "${pids[0]}" || { echo "bench: $ours is not served by our server" >&2; exit 1; }
owns "${theirs##*:}" "${pids[1]}" || { echo "bench: $theirs is not served by our nginx" >&2; exit 1; }

# h2load: requests per second and the 99th percentile of its per-request log (microseconds).
h2() {
  local log=$tmp/h2load.log
  local out
  out=$(h2load -D "$seconds" -c "$clients" -m 1 -t 4 --log-file="$log" "$1" 2>&1)
  local rps
  rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  local p99
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", v[i]/1000}')
  echo "$rps $p99"
}

# wrk: requests per second and its 99% latency in milliseconds.
h1() {
  local out
  out=$(wrk -t 4 -c "$clients" -d "${seconds}s" --latency "$1")
  local rps
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local p99
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v=v*1000}; printf "%.2f", v}' <<<"$out")
  echo "$rps $p99"
}

report() {
  local name=$1 ourRun=$2 nginxRun=$3
  read -r ourRps ourP99 <<<"$ourRun"
  read -r theirRps theirP99 <<<"$nginxRun"
  local ratio
  ratio=$(awk -v a="$ourRps" -v b="$theirRps" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}')
  printf '%-28s %12s %10s %12s %10s %8s\n' "$name" "$ourRps" "$ourP99" "$theirRps" "$theirP99" "$ratio"
}

printf '%-28s %12s %10s %12s %10s %8s\n' "run ($clients clients)" "panel req/s" "p99 ms" "nginx req/s" "p99 ms" "ratio"
report "HTTP/2 static 1 KB" "$(h2 "https://$ours/static/file.txt")" "$(h2 "https://$theirs/static/file.txt")"
report "HTTP/1.1 static 1 KB" "$(h1 "https://$ours/static/file.txt")" "$(h1 "https://$theirs/static/file.txt")"
report "HTTP/2 handler" "$(h2 "https://$ours/hello")" "-"
report "HTTP/1.1 handler" "$(h1 "https://$ours/hello")" "-"

[[ ${ABUSE:-1} == 1 ]] || exit 0

spid=${pids[0]}
cpids=()
cfiles=()
# Starts a client of clients.py in the background.
start() {
  local f=$tmp/client${#cfiles[@]}-$RANDOM
  python3 internal/httpd/benchserver/clients.py "${ours##*:}" "$@" >"$f" 2>&1 &
  cpids+=($!)
  cfiles+=("$f")
}
# Waits until every client started has its connections set up.
ready() {
  for f in "${cfiles[@]}"; do
    for _ in $(seq 2400); do grep -q ready "$f" && break; sleep 0.25; done
    grep -q ready "$f" || { echo "bench: a client did not get ready: $(cat "$f")" >&2; exit 1; }
  done
}
stop() {
  kill "${cpids[@]}" 2>/dev/null || true
  wait "${cpids[@]}" 2>/dev/null || true
  cpids=()
  cfiles=()
}
rssKB() { awk '/VmRSS/ {print $2}' "/proc/$spid/status"; }
# One line: memory, threads, a new client's time over both protocols, the machine's load.
probe() {
  local t2 t1
  t2=$(curl -sk --http2 -o /dev/null -w '%{time_total}' --max-time 10 "https://$ours/hello" || echo 10)
  t1=$(curl -sk --http1.1 -o /dev/null -w '%{time_total}' --max-time 10 "https://$ours/hello" || echo 10)
  printf '%-46s %9s KB %5s threads  new client: h2 %6.1f ms  h1 %6.1f ms  load %s\n' "$1" \
    "$(rssKB)" "$(ls "/proc/$spid/task" | wc -l)" "$(awk -v t="$t2" 'BEGIN {print t * 1000}')" \
    "$(awk -v t="$t1" 'BEGIN {print t * 1000}')" "$(cut -d' ' -f1 /proc/loadavg)"
}

echo
probe "after the runs above"
for _ in 1 2 3 4; do start idle http/1.1 512 900; done
ready
sleep 2
probe "2,048 idle HTTP/1.1 keep-alive connections"
stop
for _ in 1 2 3 4; do start zerowin 10 250 900; done
ready
sleep 3
probe "40 x 250 HTTP/2 streams read by nobody"
stop
sleep 10
probe "  10 s after they closed"
for _ in 1 2; do start nobody 17 250 900; done
ready
sleep 3
probe "34 x 250 HTTP/2 POSTs whose body never comes"
stop
sleep 10
probe "  10 s after they closed"

sleep 5
base=$(rssKB)
probe "before the idle connections"
for _ in 1 2 3 4 5; do
  start idle http/1.1 1000 900
  start idle h2 1000 900
done
ready
sleep 3
probe "10,000 idle connections (half HTTP/2)"
echo "  $(( ($(rssKB) - base) * 1024 / 10000 )) bytes per idle connection"
withIdle=$(rssKB)
start idle http/1.1 1000 900 /events
start idle h2 1000 900 /events
ready
sleep 3
probe "  and 2,000 event streams (half HTTP/2)"
echo "  $(( ($(rssKB) - withIdle) * 1024 / 2000 )) bytes per event stream"
stop
sleep 60
probe "60 s after they closed"
