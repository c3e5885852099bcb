# Shared by the deployment tests (sourced): checks that report every failure and go on, skips
# that ctest counts as such, a scratch directory and the processes to stop at the end.
# Every wait below is bounded, and every process a test starts is stopped by its id.

readonly SKIP_STATUS=77
failures=0
scratch=
started_pids=()

skip() {
  echo "SKIP: $*"
  exit "$SKIP_STATUS"
}

# check DESCRIPTION EXPECTED ACTUAL: exact comparison, with a diff when they differ.
check() {
  if [[ "$2" == "$3" ]]; then
    echo "ok - $1"
  else
    echo "FAIL - $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | head -20
    failures=$((failures + 1))
  fi
}

# check_files DESCRIPTION EXPECTED_FILE ACTUAL_FILE: byte-exact comparison of two files.
check_files() {
  if cmp -s "$2" "$3"; then
    echo "ok - $1"
  else
    echo "FAIL - $1 ($2 and $3 differ)"
    cmp "$2" "$3" 2>&1 | head -2
    failures=$((failures + 1))
  fi
}

# check_true DESCRIPTION COMMAND...: the command succeeds; its output is shown only when not.
check_true() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "ok - $what"
  else
    echo "FAIL - $what"
    printf '%s\n' "$out" | head -20
    failures=$((failures + 1))
  fi
}

# check_unit_verifies UNIT_FILE: systemd's own check, where systemd-analyze is installed. It
# also checks that the binary of ExecStart= exists and is executable.
check_unit_verifies() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "skipping systemd-analyze verify: systemd-analyze is not installed"
    return
  fi
  local out
  out=$(systemd-analyze verify "$1" 2>&1)
  check "systemd-analyze verify accepts $1, without a warning" "0:" "$?:$out"
}

finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

needs_root_namespaces() {
  [[ $(id -u) -eq 0 ]] || skip "needs root for private namespaces"
  unshare -n true 2>/dev/null || skip "unshare -n is not permitted here"
}

# reenter_in_namespaces FLAG... -- ARG...: runs this script again with ARGs inside fresh
# namespaces (unshare FLAGs, e.g. -n), and brings lo up there. Call it before anything else.
reenter_in_namespaces() {
  local flags=()
  while [[ $# -gt 0 && "$1" != -- ]]; do
    flags+=("$1")
    shift
  done
  shift
  if [[ -z "${SITESRV_DEPLOY_INSIDE:-}" ]]; then
    SITESRV_DEPLOY_INSIDE=1 exec unshare "${flags[@]}" -- bash "$0" "$@"
  fi
  ip link set lo up
}

make_scratch() {
  scratch=$(mktemp -d /tmp/sitesrv-deploy-XXXXXX)
  chmod 755 "$scratch"
}

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${started_pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  if [[ -n "$scratch" ]]; then
    # Lazily: overlays laid on the system from a scratch mount keep it busy until the mount
    # namespace ends with this script.
    local mount_point
    for mount_point in $(findmnt -rn -o TARGET | grep "^$scratch/" | sort -r); do
      umount -l "$mount_point"
    done
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT

# wait_for_http [CURL_OPTION...] URL: up to 10 s for the URL to answer (any status); the
# test ends when it does not, since nothing after it could pass.
wait_for_http() {
  local i
  for i in $(seq 200); do
    curl -s -o /dev/null --max-time 1 "$@" && return 0
    sleep 0.05
  done
  echo "FAIL - no answer from ${*: -1}"
  exit 1
}

# start_sitesrv DIR NAME [PREFIX...]: the binary $sitesrv in DIR, in the background, output in
# $scratch/NAME.out and NAME.err; PREFIX (e.g. nsenter ...) runs it elsewhere. Sets $last_pid.
start_sitesrv() {
  local dir=$1 name=$2
  shift 2
  (cd "$dir" && exec "$@" "$sitesrv" >"$scratch/$name.out" 2>"$scratch/$name.err") &
  last_pid=$!
  started_pids+=("$last_pid")
}

# rewrite FILE SED_EXPRESSION...: edits FILE with each expression, which must change it;
# an expression that no longer matches means the shipped file changed under the test.
rewrite() {
  local file=$1 expression before
  shift
  for expression in "$@"; do
    before=$(cat "$file")
    sed -i -e "$expression" "$file"
    if [[ "$(cat "$file")" == "$before" ]]; then
      echo "FAIL - $expression changed nothing in $file"
      failures=$((failures + 1))
    fi
  done
}

# --- nginx in front, with the shipped configuration ---------------------------------------

# prepare_nginx SOURCE_DIR: a self-signed certificate for example.org, the shipped
# configuration with its certificate paths pointed at it, and a main file around it as a
# distribution's nginx.conf would be, with every run-time path in $scratch/nginx. Further
# rewrites of $nginx_dir/sitesrv.conf are the caller's.
prepare_nginx() {
  nginx_dir=$scratch/nginx
  mkdir -p "$nginx_dir/temp"
  if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=example.org -addext subjectAltName=DNS:example.org \
    -keyout "$nginx_dir/key.pem" -out "$nginx_dir/cert.pem" >"$nginx_dir/openssl.log" 2>&1; then
    cat "$nginx_dir/openssl.log"
    echo "FAIL - openssl makes a certificate"
    exit 1
  fi
  proxy_options=(--cacert "$nginx_dir/cert.pem" --resolve example.org:443:127.0.0.1
    --resolve example.org:80:127.0.0.1)
  cp "$1/deploy/nginx/sitesrv.conf" "$nginx_dir/sitesrv.conf"
  rewrite "$nginx_dir/sitesrv.conf" \
    "s#/etc/ssl/sitesrv/fullchain.pem#$nginx_dir/cert.pem#" \
    "s#/etc/ssl/sitesrv/privkey.pem#$nginx_dir/key.pem#"
  cat >"$nginx_dir/nginx.conf" <<CONF
user root;
worker_processes 2;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log info;
events {
    worker_connections 1024;
}
http {
    log_format upstreams '\$request_uri \$status \$upstream_addr \$upstream_status';
    access_log $nginx_dir/access.log upstreams;
    client_body_temp_path $nginx_dir/temp/body;
    proxy_temp_path $nginx_dir/temp/proxy;
    fastcgi_temp_path $nginx_dir/temp/fastcgi;
    uwsgi_temp_path $nginx_dir/temp/uwsgi;
    scgi_temp_path $nginx_dir/temp/scgi;
    include $nginx_dir/sitesrv.conf;
}
CONF
}

# curl as a client of the proxy: example.org is this namespace's 127.0.0.1.
proxy_curl() {
  curl -sS "${proxy_options[@]}" "$@"
}

# nginx ends by itself after 110 s (the test's own limit is 120 s); stop_nginx's signal
# reaches it through timeout.
start_nginx() {
  timeout 110 nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" \
    -g 'daemon off;' >"$nginx_dir/nginx.out" 2>&1 &
  nginx_pid=$!
  started_pids+=("$nginx_pid")
  local i
  for i in $(seq 200); do
    proxy_curl -o /dev/null --max-time 1 https://example.org/robots.txt 2>/dev/null && return 0
    sleep 0.05
  done
  cat "$nginx_dir/nginx.out" "$nginx_dir/error.log"
  echo "FAIL - nginx starts with the shipped configuration"
  exit 1
}

stop_nginx() {
  kill "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null
}

# The error log's lines at level error and above.
nginx_errors() {
  grep -E '\[(error|crit|alert|emerg)\]' "$nginx_dir/error.log"
}

needs_nginx_tools() {
  command -v nginx >/dev/null || skip "needs nginx"
  command -v openssl >/dev/null || skip "needs openssl"
  command -v curl >/dev/null || skip "needs curl"
  curl -V | grep -qw HTTP2 || skip "needs a curl with HTTP/2"
  nginx -V 2>&1 | grep -q -- --with-http_v2_module || skip "needs an nginx with HTTP/2"
  nginx -V 2>&1 | grep -q -- --with-http_ssl_module || skip "needs an nginx with TLS"
}
