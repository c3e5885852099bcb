#!/usr/bin/env bash
# cmake --install lays out the binary, the guides, the example site and the systemd unit
# under the prefix, and the unit fits what the binary does: systemd accepts it, and every
# system call and address family that the binary uses while serving the example site is one
# that the unit's filters allow, with nothing opened for writing.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1 source_dir=$2

needs_root_namespaces
command -v curl >/dev/null || skip "needs curl"
reenter_in_namespaces -n -- "$@"
make_scratch
prefix=$scratch/prefix
sitesrv=$prefix/bin/sitesrv
unit=$prefix/lib/systemd/system/sitesrv.service

check_layout() {
  if ! cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log"
    echo "FAIL - cmake --install"
    exit 1
  fi
  check "the binary is installed in bin/" "" "$(cmp "$build/sitesrv" "$sitesrv" 2>&1)"
  local doc
  for doc in README.md operations.md static.md templates.md nginx/sitesrv.conf; do
    check_true "share/doc/sitesrv/ holds $doc" test -s "$prefix/share/doc/sitesrv/$doc"
  done
  check_true "share/sitesrv/example-site/ is the example site" \
    diff -r "$source_dir/site" "$prefix/share/sitesrv/example-site"
  check "the unit runs the binary under this prefix" "ExecStart=$sitesrv" \
    "$(grep ^ExecStart= "$unit")"
  check "the unit points at the guide under this prefix" \
    "Documentation=file://$prefix/share/doc/sitesrv/operations.md" \
    "$(grep ^Documentation= "$unit")"
}

# Without systemd-analyze, at least: sections, key=value lines and absolute paths.
check_unit_syntax() {
  local bad
  bad=$(grep -vE '^(#.*|\[(Unit|Service|Install)\]|[A-Z][A-Za-z]+=.*|)$' "$unit")
  check "every line of the unit is a comment, a section or a setting" "" "$bad"
  bad=$(grep -E '^(WorkingDirectory|ReadOnlyPaths|ExecStart)=' "$unit" | grep -vE '=(/|$)')
  check "the unit names absolute paths" "" "$bad"
  check_unit_verifies "$unit"
}

# expand_syscall_group @NAME: the system calls of a systemd filter group, nested groups
# expanded.
expand_syscall_group() {
  local name
  systemd-analyze syscall-filter "$1" | tail -n +2 | sed -e 's/^ *//' -e '/^#/d' -e '/^$/d' |
    while read -r name; do
      if [[ "$name" == @* ]]; then
        expand_syscall_group "$name"
      else
        echo "$name"
      fi
    done
}

# The system calls that the unit's SystemCallFilter lines allow (an allow list only).
unit_allowed_syscalls() {
  local entry
  for entry in $(sed -n 's/^SystemCallFilter=//p' "$unit"); do
    case "$entry" in
      @*) expand_syscall_group "$entry" ;;
      *) echo "$entry" ;;
    esac
  done
}

# The example site with a file large enough for sendfile and a directory without an index.
serve_under_strace() {
  cp -a "$source_dir/site" "$scratch/site"
  head -c 100000 /dev/zero | tr '\0' 'x' >"$scratch/site/static/large.txt"
  start_sitesrv "$scratch/site" traced strace -f -qq -o "$scratch/trace"
  local pid=$last_pid
  wait_for_http http://127.0.0.1:8080/robots.txt
  local base=http://127.0.0.1:8080
  local path
  for path in / /robots.txt /static/hello.txt /static/large.txt /static/docs/notes/ \
    /static/docs //x /static/missing; do
    curl -s -o /dev/null "$base$path"
  done
  curl -s -o /dev/null -r 0-3,10-20 "$base/static/hello.txt"
  curl -s -o /dev/null -z "$(date -R -d '+1 day')" "$base/static/hello.txt"
  printf 'GET / HTTP/1.1\r\n\r\n' | curl -s -o /dev/null --max-time 2 telnet://127.0.0.1:8080
  # strace detaches on a signal and leaves the server running: end the server itself.
  kill $(pgrep -P "$pid")
  wait "$pid" 2>/dev/null
  check "the traced server logged nothing" "" "$(cat "$scratch/traced.err")"
}

check_filters_allow_what_is_used() {
  if ! command -v strace >/dev/null || ! command -v systemd-analyze >/dev/null; then
    echo "skipping the system call check: needs strace and systemd-analyze"
    return
  fi
  serve_under_strace
  local used allowed families writes
  used=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$scratch/trace" | sort -u)
  allowed=$(unit_allowed_syscalls | sort -u)
  echo "system calls used: $(tr '\n' ' ' <<<"$used")"
  check_true "the trace saw the server serve" grep -qx sendfile <<<"$used"
  check "the unit's SystemCallFilter allows every system call used" "" \
    "$(comm -23 <(echo "$used") <(echo "$allowed"))"
  families=$(grep -oE '^[0-9]+ +socket\(AF_[A-Z0-9]+' "$scratch/trace" | sed 's/.*(//' | sort -u)
  check "only AF_INET, AF_INET6 and AF_UNIX sockets are made" "" \
    "$(grep -vxE 'AF_INET|AF_INET6|AF_UNIX' <<<"$families")"
  local changing='open|openat|creat|mkdir|mkdirat|unlink|unlinkat|rename|renameat2?|truncate'
  writes=$(grep -E "^[0-9]+ +($changing)\(" "$scratch/trace" |
    grep -E 'O_WRONLY|O_RDWR|O_CREAT|mkdir|unlink|rename|truncate|creat\(')
  check "nothing is opened for writing or changed on disk" "" "$writes"
}

check_layout
check_unit_syntax
check_filters_allow_what_is_used
finish
