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

# wait_for_http URL: up to 10 s for the URL to answer (any status).
wait_for_http() {
  local i
  for i in $(seq 200); do
    curl -s -o /dev/null --max-time 1 "$@" && return 0
    sleep 0.05
  done
  echo "no answer from $*"
  return 1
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
