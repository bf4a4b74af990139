#!/usr/bin/env bash
# Load test of the HTTPS server beside nginx on the same machine: h2load (HTTP/2) and wrk
# (HTTP/1.1), 50 concurrent clients, against a small handler and a 1 KB static file, nginx
# serving the same file. Prints requests per second, p99 latency and our share of nginx's
# throughput. Then (unless ABUSE=0) the clients that misbehave or wait: idle keep-alive
# connections, HTTP/2 streams that read nothing or never send their body, and 10,000 idle
# connections beside 2,000 event streams; for each, what a new client waits for a small
# answer, the server's threads and memory, and the memory once the clients have gone. Before
# all that (unless CONN=0), what a connection costs either server, each started afresh for
# it: the CPU time of a new TLS 1.3 connection with one request (h2load, a new connection per
# request, the same certificate and cipher for both), the page faults and context switches it
# takes (perf stat, every thread of the server), and the memory an idle connection and (ours
# alone) an event stream hold (MEM=0 leaves those out). LOAD=0 leaves out the load runs. Not run
# by the tests.
#
#   internal/httpd/bench.sh [build-dir]     (default: build; needs httpd_benchserver built)
#
# SERVER_CPUS and CLIENT_CPUS (taskset lists) pin the servers and the clients apart; SERVER
# names another build of the server (an earlier one, to compare with).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
server=${SERVER:-$build/internal/httpd/httpd_benchserver}
[[ -x $server ]] || { echo "bench: build $server first (ninja -C $build httpd_benchserver)" >&2; exit 1; }
for tool in h2load wrk nginx openssl perf; do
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
# Rows of a list page, as many as the sites list of a host shows.
awk 'BEGIN {
  print "<!doctype html><html><head><title>Sites</title></head><body><table>"
  for (i = 0; i < 590; i++)
    printf "<tr><td><a href=\"/app/sites/%d\">site%d.example.com</a></td><td>account%d</td><td>%d MB</td></tr>\n", i, i, i % 100, i * 37 % 1000
  print "</table></body></html>"
}' >"$tmp/www/static/page.html"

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
  types { text/plain txt; text/html html; }
  charset utf-8;  # as ours: text/html; charset=utf-8
  server {
    listen $theirs ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;  # 1.22's default stops at TLS 1.2
    root $tmp/www;
  }
}
CONF

# The listeners must be the processes started above (nginx's workers are its children).
owns() {
  local port=$1 pid=$2
  ss -ltnpH "sport = :$port" | grep -q "pid=$pid," && return 0
  for child in $(pgrep -P "$pid"); do
    ss -ltnpH "sport = :$port" | grep -q "pid=$child," && return 0
  done
  return 1
}
# The servers' command prefix and the clients': taskset where SERVER_CPUS or CLIENT_CPUS is set.
serverPin=() clientPin=()
[[ -z ${SERVER_CPUS:-} ]] || serverPin=(taskset -c "$SERVER_CPUS")
[[ -z ${CLIENT_CPUS:-} ]] || clientPin=(taskset -c "$CLIENT_CPUS")
spid=
npid=
# Starts both servers afresh, so that what one run leaves in a heap is not counted towards the
# next.
startServers() {
  stopServers
  # Every client of the benchmark comes from one address: no cap on its connections.
  MAX_PER_CLIENT=-1 "${serverPin[@]}" "$server" "$ours" "$tmp/cert.pem" "$tmp/key.pem" \
    "$tmp/www/static" &
  spid=$!
  "${serverPin[@]}" nginx -p "$tmp" -c "$tmp/nginx.conf" &
  npid=$!
  pids=("$spid" "$npid")
  for url in "https://$ours/hello" "https://$theirs/static/file.txt"; do
    for _ in $(seq 50); do curl -sk -o /dev/null "$url" && break; sleep 0.1; done
  done
  owns "${ours##*:}" "$spid" || { echo "bench: $ours is not served by our server" >&2; exit 1; }
  owns "${theirs##*:}" "$npid" || { echo "bench: $theirs is not served by our nginx" >&2; exit 1; }
  # Both must shake hands as the clients will, or the costs compare different protocols.
  for addr in "$ours" "$theirs"; do
    openssl s_client -connect "$addr" </dev/null 2>/dev/null | grep -q '^New, TLSv1.3' ||
      { echo "bench: $addr does not answer with TLS 1.3" >&2; exit 1; }
  done
}
stopServers() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

# h2load: requests per second and the 99th percentile of its per-request log (microseconds).
h2() {
  local log=$tmp/h2load.log
  # h2load appends to its log: each run reads its own requests alone.
  rm -f "$log"
  local out
  out=$("${clientPin[@]}" h2load -D "$seconds" -c "$clients" -m 1 -t 4 --log-file="$log" "$1" 2>&1)
  local rps
  rps=$(sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  local p99
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", v[i]/1000}')
  echo "$rps $p99"
}

# wrk: requests per second and its 99% latency in milliseconds.
h1() {
  local out
  out=$("${clientPin[@]}" wrk -t 4 -c "$clients" -d "${seconds}s" --latency "$1")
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

cpids=()
cfiles=()
# Starts a client of clients.py against a port in the background.
startOn() {
  local port=$1
  shift
  local f=$tmp/client${#cfiles[@]}-$RANDOM
  "${clientPin[@]}" python3 internal/httpd/benchserver/clients.py "$port" "$@" >"$f" 2>&1 &
  cpids+=($!)
  cfiles+=("$f")
}
start() { startOn "${ours##*:}" "$@"; }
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
load() { cut -d' ' -f1 /proc/loadavg; }

# The resident memory (KB) of a server, nginx's workers counted with their master.
serverKB() {
  local kb=0 p
  for p in "$1" $(pgrep -P "$1"); do kb=$((kb + $(awk '/VmRSS/ {print $2}' "/proc/$p/status"))); done
  echo "$kb"
}
# CPU time (user + system, clock ticks) and minor page faults of a server, as above.
serverUsage() {
  local ticks=0 faults=0 p u st f
  for p in "$1" $(pgrep -P "$1"); do
    # The fields after the command name, which may hold blanks.
    read -r u st f <<<"$(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12, $13, $8}')"
    ticks=$((ticks + u + st))
    faults=$((faults + f))
  done
  echo "$ticks $faults"
}

conns=${CONNS:-2000}
rounds=${ROUNDS:-3}
# A new TLS 1.3 connection with one request, conns of them 50 at a time: the server's CPU time
# (ms) and minor page faults per connection. h2load's arguments follow the server's pid.
connCost() {
  local pid=$1
  shift
  local before after done=0 out switches=$tmp/switches pids
  pids=$(echo "$pid" $(pgrep -P "$pid") | tr ' ' ,)
  # The server's context switches over the run, every thread counted (those that end too).
  perf stat -e context-switches -x, -o "$switches" -p "$pids" &
  local perfPid=$!
  before=$(serverUsage "$pid")
  for ((i = 0; i < conns / 50; i++)); do
    out=$("${clientPin[@]}" h2load -n 50 -c 50 --tls13-ciphers=TLS_AES_128_GCM_SHA256 "$@" 2>&1)
    done=$((done + $(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$out")))
  done
  after=$(serverUsage "$pid")
  kill -INT "$perfPid"
  wait "$perfPid" || true
  awk -v b="$before" -v a="$after" -v n="$done" -v hz="$(getconf CLK_TCK)" \
    -v cs="$(awk -F, '/context-switches/ {print $1}' "$switches")" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    if (n == 0) { print "failed failed failed"; exit }
    printf "%.3f %.1f %.1f", (y[1] - x[1]) * 1000 / hz / n, (y[2] - x[2]) / n, cs / n }'
}
# What an idle connection (one request, then nothing for as long as the run takes) adds to a
# server's memory, in bytes: over a second batch of n beside a first, so that what the
# handshakes of a batch leave in the heap (a few hundred run at once) is not counted as the
# connections'. clients.py's arguments follow the pid and the port.
memCost() {
  local pid=$1 port=$2 n=$5
  shift 2
  local before
  startOn "$port" "$@"
  ready
  sleep 3  # past the time after which an idle connection hands back its buffers
  before=$(serverKB "$pid")
  startOn "$port" "$@"
  ready
  sleep 3
  echo $(( ($(serverKB "$pid") - before) * 1024 / n ))
  stop
}

# The CPU time (microseconds) a server spends per request for url, requests of it over 10
# connections, 4 at a time on each, as a browser asks for a page and what it links to. h2load's
# arguments follow the url.
pageCost() {
  local pid=$1 url=$2
  shift 2
  local n=${PAGE_REQUESTS:-20000} before after out
  before=$(serverUsage "$pid")
  out=$("${clientPin[@]}" h2load -n "$n" -c 10 -m 4 -t 1 "$@" "$url" 2>&1)
  after=$(serverUsage "$pid")
  grep -q " $n succeeded" <<<"$out" || { echo failed; return; }
  awk -v b="$before" -v a="$after" -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    split(b, x, " "); split(a, y, " "); printf "%.0f", (y[1] - x[1]) * 1e6 / hz / n }'
}

if [[ ${CONN:-1} == 1 ]]; then
  printf '%-34s %26s %26s  %s\n' "per connection" "panel" "nginx" "load"
  startServers
  for ((r = 0; r < rounds; r++)); do
    for proto in h2 h1; do
      flags=()
      [[ $proto == h2 ]] || flags=(--h1)
      read -r ourMs ourFaults ourSwitches <<<"$(connCost "$spid" "${flags[@]}" "https://$ours/static/file.txt")"
      read -r theirMs theirFaults theirSwitches <<<"$(connCost "$npid" "${flags[@]}" "https://$theirs/static/file.txt")"
      printf '%-34s %9s ms %4s pf %4s cs %9s ms %4s pf %4s cs  %s\n' \
        "new TLS connection, 1 request, $proto" "$ourMs" "$ourFaults" "$ourSwitches" \
        "$theirMs" "$theirFaults" "$theirSwitches" "$(load)"
    done
  done
  n=$conns
  [[ ${MEM:-1} == 1 ]] && for alpn in http/1.1 h2; do
    startServers
    printf '%-34s %15s B %15s B  %s\n' "idle $alpn connection (x $n)" \
      "$(memCost "$spid" "${ours##*:}" idle "$alpn" "$n" 900 /static/file.txt)" \
      "$(memCost "$npid" "${theirs##*:}" idle "$alpn" "$n" 900 /static/file.txt)" "$(load)"
  done
  [[ ${MEM:-1} == 1 ]] && for alpn in http/1.1 h2; do
    startServers
    printf '%-34s %15s B %17s  %s\n' "$alpn event stream (x $n)" \
      "$(memCost "$spid" "${ours##*:}" idle "$alpn" "$n" 900 /events)" "-" "$(load)"
  done
  echo
fi

if [[ ${PAGE:-1} == 1 ]]; then
  printf '%-34s %12s %12s %8s  %s\n' "$(wc -c <"$tmp/www/static/page.html")-byte page, per request" \
    "panel" "nginx" "ratio" "load"
  startServers
  for ((r = 0; r < rounds; r++)); do
    for proto in h2 h1; do
      flags=()
      [[ $proto == h2 ]] || flags=(--h1)
      ourUs=$(pageCost "$spid" "https://$ours/memory/page.html" "${flags[@]}")
      theirUs=$(pageCost "$npid" "https://$theirs/static/page.html" "${flags[@]}")
      printf '%-34s %9s us %9s us %8s  %s\n' "from memory (nginx: file), $proto" "$ourUs" "$theirUs" \
        "$(awk -v a="$ourUs" -v b="$theirUs" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}')" \
        "$(load)"
    done
  done
  echo
fi

startServers
if [[ ${LOAD:-1} == 1 ]]; then
  printf '%-28s %12s %10s %12s %10s %8s\n' "run ($clients clients)" "panel req/s" "p99 ms" "nginx req/s" "p99 ms" "ratio"
  report "HTTP/2 static 1 KB" "$(h2 "https://$ours/static/file.txt")" "$(h2 "https://$theirs/static/file.txt")"
  report "HTTP/1.1 static 1 KB" "$(h1 "https://$ours/static/file.txt")" "$(h1 "https://$theirs/static/file.txt")"
  report "HTTP/2 handler" "$(h2 "https://$ours/hello")" "-"
  report "HTTP/1.1 handler" "$(h1 "https://$ours/hello")" "-"
fi

[[ ${ABUSE:-1} == 1 ]] || exit 0

rssKB() { awk '/VmRSS/ {print $2}' "/proc/$spid/status"; }
# One line: memory, threads, a new client's time over both protocols, the machine's load.
probe() {
  local t2 t1
  t2=$(curl -sk --http2 -o /dev/null -w '%{time_total}' --max-time 10 "https://$ours/hello" || echo 10)
  t1=$(curl -sk --http1.1 -o /dev/null -w '%{time_total}' --max-time 10 "https://$ours/hello" || echo 10)
  printf '%-46s %9s KB %5s threads  new client: h2 %6.1f ms  h1 %6.1f ms  load %s\n' "$1" \
    "$(rssKB)" "$(ls "/proc/$spid/task" | wc -l)" "$(awk -v t="$t2" 'BEGIN {print t * 1000}')" \
    "$(awk -v t="$t1" 'BEGIN {print t * 1000}')" "$(load)"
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
