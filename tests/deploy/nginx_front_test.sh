#!/usr/bin/env bash
# nginx with the shipped deploy/nginx/sitesrv.conf in front of the real binary, in a network
# namespace of its own. Only the certificate paths and, for the slow client, the header time
# limit are rewritten. Over HTTPS with HTTP/1.1 and HTTP/2, clients get exactly what sitesrv
# sends (home page, robots, a range, a 304, a listing), compressed when they ask; nginx keeps
# connections to sitesrv open, refuses an oversized head, cuts off a slow-loris client, and
# logs no upstream error.
#
# Usage: nginx_front_test.sh SITESRV_BINARY SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/lib.sh"
sitesrv=$(realpath "$1") source_dir=$(realpath "$2")

needs_root_namespaces
needs_nginx_tools
reenter_in_namespaces -n -- "$@"
make_scratch

# Seconds a client has for its request head here; the shipped 10s would make a slow test.
readonly header_timeout=2

# On Debian the file goes into conf.d/ as it is: nginx -t accepts it inside the
# distribution's own nginx.conf, whose http block sets gzip and TLS settings of its own.
check_debian_layout() {
  if [[ ! -f /etc/nginx/nginx.conf ]]; then
    echo "skipping the conf.d check: no /etc/nginx/nginx.conf"
    return
  fi
  local etc=$scratch/etc-nginx
  cp -a /etc/nginx "$etc"
  mkdir -p "$scratch/log"
  sed -i -e "s#/etc/nginx/#$etc/#g" -e "s#/var/log/nginx/#$scratch/log/#g" \
    -e "s#/run/nginx.pid#$scratch/debian-nginx.pid#" "$etc/nginx.conf"
  cp "$nginx_dir/sitesrv.conf" "$etc/conf.d/sitesrv.conf"
  check_true "nginx -t accepts the file in Debian's conf.d" \
    nginx -t -c "$etc/nginx.conf" -e "$scratch/log/test.log"
}

# What sitesrv itself answers, to compare the proxied bytes with.
fetch_direct() {
  mkdir -p "$scratch/direct"
  curl -sS -o "$scratch/direct/home" http://127.0.0.1:8080/
  curl -sS -o "$scratch/direct/listing" http://127.0.0.1:8080/static/docs/notes/
  last_modified=$(curl -sS -D - -o /dev/null http://127.0.0.1:8080/static/hello.txt |
    sed -n 's/^Last-Modified: \(.*\)\r$/\1/p')
}

check_answers_over() {
  local http=$1 version=$2 body=$scratch/body
  local base=https://example.org
  check "HTTP/$version: home page" "200 $version text/html; charset=utf-8" \
    "$(proxy_curl "--http$http" -o "$body" -w '%{http_code} %{http_version} %{content_type}' \
      "$base/")"
  check_files "HTTP/$version: home page bytes" "$scratch/direct/home" "$body"
  check "HTTP/$version: robots" "200 $version" \
    "$(proxy_curl "--http$http" -o "$body" -w '%{http_code} %{http_version}' "$base/robots.txt")"
  check_files "HTTP/$version: robots bytes" "$source_dir/site/templates/robots.txt" "$body"
  check "HTTP/$version: a range of a static file" "206 bytes 6-15/113" \
    "$(proxy_curl "--http$http" -r 6-15 -o "$body" -w '%{http_code} %header{content-range}' \
      "$base/static/hello.txt")"
  check "HTTP/$version: exactly the bytes of the range" \
    "$(tail -c +7 "$source_dir/site/static/hello.txt" | head -c 10)" "$(cat "$body")"
  check "HTTP/$version: not modified since its Last-Modified" "304 0" \
    "$(proxy_curl "--http$http" -H "If-Modified-Since: $last_modified" -o "$body" \
      -w '%{http_code} %{size_download}' "$base/static/hello.txt")"
  check "HTTP/$version: a directory listing" "200 text/html; charset=utf-8" \
    "$(proxy_curl "--http$http" -o "$body" -w '%{http_code} %{content_type}' \
      "$base/static/docs/notes/")"
  check_files "HTTP/$version: listing bytes" "$scratch/direct/listing" "$body"
  check "HTTP/$version: gzip when the client asks" "200 gzip" \
    "$(proxy_curl "--http$http" --compressed -o "$body" \
      -w '%{http_code} %header{content-encoding}' "$base/")"
  check_files "HTTP/$version: the compressed home page unpacks to sitesrv's bytes" \
    "$scratch/direct/home" "$body"
}

check_limits() {
  check "plain HTTP is sent on to HTTPS" "301 https://example.org/static/hello.txt?x=1" \
    "$(proxy_curl -o /dev/null -w '%{http_code} %{redirect_url}' \
      'http://example.org/static/hello.txt?x=1')"
  local field
  field="X-Big: $(head -c 9000 /dev/zero | tr '\0' a)"
  check "HTTP/1.1: a request head field over 8 KiB gets 400 from nginx" "400" \
    "$(proxy_curl --http1.1 -o /dev/null -w '%{http_code}' -H "$field" https://example.org/)"
  # HPACK packs this field to some 25 KB, over the limit: nginx ends the stream unanswered.
  field="X-Big: $(head -c 40000 /dev/zero | tr '\0' a)"
  check "HTTP/2: an oversized request head gets no answer" "000" \
    "$(proxy_curl --http2 -o /dev/null -w '%{http_code}' -H "$field" https://example.org/ \
      2>/dev/null)"
  # Connections that nginx keeps open to sitesrv once the answers are complete: without the
  # keep-alive settings each one would have been closed after its request.
  check_true "nginx keeps idle connections to sitesrv open" \
    grep -q . <<<"$(ss -Htn state established '( dport = :8080 )')"
}

# Sends a request head one line every quarter second: 40 lines, five times the header time
# limit. nginx must close the connection long before the last line, without an answer.
check_slow_loris() {
  local lines=40 sent=$scratch/loris.sent
  : >"$sent"
  {
    printf 'GET / HTTP/1.1\r\nHost: example.org\r\n'
    for i in $(seq "$lines"); do
      sleep 0.25
      printf 'X-Slow-%d: x\r\n' "$i" || exit 0
      echo "$i" >>"$sent"
    done
    printf '\r\n'
  } | timeout 30 openssl s_client -quiet -connect 127.0.0.1:443 -servername example.org \
    -CAfile "$nginx_dir/cert.pem" >"$scratch/loris.out" 2>"$scratch/loris.err"
  local count
  count=$(wc -l <"$sent")
  check_true "the slow client is cut off before its head is complete ($count of $lines lines)" \
    test "$count" -lt "$lines"
  check "the slow client gets no answer" "" "$(cat "$scratch/loris.out")"
}

prepare_nginx "$source_dir"
rewrite "$nginx_dir/sitesrv.conf" \
  "s#client_header_timeout 10s;#client_header_timeout ${header_timeout}s;#g"
check_debian_layout
cp -a "$source_dir/site" "$scratch/site"
start_sitesrv "$scratch/site" sitesrv
wait_for_http http://127.0.0.1:8080/robots.txt
fetch_direct
start_nginx
check_answers_over 1.1 1.1
check_answers_over 2 2
check_limits
check_slow_loris
stop_nginx

check_true "nginx logged the slow client's time-out" \
  grep -q 'client timed out .* while reading client request headers' "$nginx_dir/error.log"
check "nginx logged no error" "" "$(nginx_errors)"
check "nginx logged nothing about the upstream" "" "$(grep -i upstream "$nginx_dir/error.log")"
check "sitesrv logged nothing" "" "$(cat "$scratch/sitesrv.err")"
finish
