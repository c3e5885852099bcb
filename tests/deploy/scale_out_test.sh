#!/usr/bin/env bash
# Scaling out: three sitesrv instances, each in a network namespace of its own with its own
# copy of the site, behind the upstream of the shipped nginx configuration. Four clients send
# 1,200 requests; one instance is killed (SIGKILL) while they run. Every request is still
# answered in full, because nginx retries a request on the next instance when the killed
# one refuses or drops it before anything of the answer has reached the client.
#
# The answers here leave sitesrv in one write each (they are under 2 KiB), so a kill cannot
# cut one halfway: none is lost. A long answer cut after its first bytes have reached the
# client cannot be retried by any balancer; the guide says so.
#
# The proxy's namespace reaches each instance's namespace over a veth pair with loopback-range
# addresses (127.1.N.1 and 127.1.N.2, allowed off lo by route_localnet in these namespaces
# alone). Nothing leaves the namespaces this test makes, and they end with it.
#
# Usage: scale_out_test.sh SITESRV_BINARY SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/lib.sh"
sitesrv=$(realpath "$1") source_dir=$(realpath "$2")

needs_root_namespaces
needs_nginx_tools
command -v nsenter >/dev/null || skip "needs nsenter"
reenter_in_namespaces -n -- "$@"
make_scratch

readonly instances=3 victim=2 clients=4 requests_per_client=300
sysctl -qw net.ipv4.conf.all.route_localnet=1 || skip "route_localnet cannot be set here"

# start_instance N: a namespace held by a bounded sleep, the veth pair to it, and sitesrv in
# it, serving a copy of the example site. Sets instance_pid[N].
declare -a instance_pid
start_instance() {
  local n=$1 holder own i
  unshare -n sleep 120 &
  holder=$!
  started_pids+=("$holder")
  own=$(readlink /proc/self/ns/net)
  for i in $(seq 100); do
    [[ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$own" ]] && break
    sleep 0.01
  done
  ip link add "sv$n" type veth peer name eth0 netns "$holder" || exit 1
  ip addr add "127.1.$n.1/30" dev "sv$n"
  ip link set "sv$n" up
  nsenter -t "$holder" -n sh -c "sysctl -qw net.ipv4.conf.all.route_localnet=1 &&
    ip link set lo up && ip addr add 127.1.$n.2/30 dev eth0 && ip link set eth0 up" || exit 1
  cp -a "$source_dir/site" "$scratch/site$n"
  start_sitesrv "$scratch/site$n" "instance$n" nsenter -t "$holder" -n
  instance_pid[n]=$last_pid
  wait_for_http "http://127.1.$n.2:8080/robots.txt"
}

upstream_lines() {
  local n
  for n in $(seq "$instances"); do
    printf '    server 127.1.%d.2:8080 max_fails=1 fail_timeout=10s;\\n' "$n"
  done
}

# client K PATH HTTP: one curl, one connection to nginx, requests_per_client requests of PATH,
# in 60 s at the most.
client() {
  local k=$1 path=$2 http=$3
  mkdir -p "$scratch/out/$k"
  timeout 60 curl -sS "${proxy_options[@]}" "--http$http" --max-time 10 -w '%{http_code}\n' \
    -o "$scratch/out/$k/#1" \
    "https://example.org$path?client=$k&n=[1-$requests_per_client]" >"$scratch/out/$k.codes" \
    2>"$scratch/out/$k.err"
}

# Waits until nginx has answered a quarter of the requests, then kills one instance.
kill_victim_under_load() {
  local i total=$((clients * requests_per_client))
  for i in $(seq 400); do
    (($(wc -l <"$nginx_dir/access.log") >= total / 4)) && break
    sleep 0.025
  done
  lines_before_kill=$(wc -l <"$nginx_dir/access.log")
  kill -KILL "${instance_pid[victim]}"
  wait "${instance_pid[victim]}" 2>/dev/null
}

for n in $(seq "$instances"); do
  start_instance "$n"
done
curl -sS -o "$scratch/expected-home" http://127.1.1.2:8080/
prepare_nginx "$source_dir"
rewrite "$nginx_dir/sitesrv.conf" \
  "s#^    server 127.0.0.1:8080 max_fails=1 fail_timeout=10s;#$(upstream_lines)#"
start_nginx
: >"$nginx_dir/access.log"

declare -A expected=([1]="$source_dir/site/templates/robots.txt"
  [2]="$source_dir/site/static/hello.txt" [3]="$scratch/expected-home"
  [4]="$source_dir/site/templates/robots.txt")
client 1 /robots.txt 1.1 &
client_pids=($!)
client 2 /static/hello.txt 1.1 &
client_pids+=($!)
client 3 / 2 &
client_pids+=($!)
client 4 /robots.txt 2 &
client_pids+=($!)
started_pids+=("${client_pids[@]}")
kill_victim_under_load
for pid in "${client_pids[@]}"; do
  wait "$pid"
done
stop_nginx

for k in $(seq "$clients"); do
  check "client $k: every request answered with 200" "$requests_per_client 200" \
    "$(sort "$scratch/out/$k.codes" | uniq -c | sed 's/^ *//')"
  wrong=$(for i in $(seq "$requests_per_client"); do
    cmp -s "${expected[$k]}" "$scratch/out/$k/$i" || echo "$i"
  done)
  check "client $k: every answer has the exact bytes" "" "$wrong"
done

addresses() { awk '{print $3}' | tr -d , | tr ' ' '\n' | sort -u | tr '\n' ' '; }
check "before the kill, nginx used every instance" "127.1.1.2:8080 127.1.2.2:8080 127.1.3.2:8080 " \
  "$(head -n "$lines_before_kill" "$nginx_dir/access.log" | addresses)"
retried=$(tail -n +"$((lines_before_kill + 1))" "$nginx_dir/access.log" | grep -c ', ')
check_true "after the kill, nginx retried requests on another instance ($retried)" \
  test "$retried" -gt 0
check_true "nginx logged the killed instance's failure" grep -q . <<<"$(nginx_errors)"
check "nginx logged no error about any other instance" "" \
  "$(nginx_errors | grep -v "upstream: \"http://127.1.$victim.2:8080/")"
for n in $(seq "$instances"); do
  check "instance $n logged nothing" "" "$(cat "$scratch/instance$n.err")"
done
finish
