#!/usr/bin/env bash
# The Debian package: cpack builds it from the release tree, dpkg installs, upgrades, removes
# and purges it, its maintainer scripts create the user and the first site, and the
# installed binary serves that site as the user sitesrv.
#
# dpkg runs for real, maintainer scripts and all, but inside a private mount namespace in
# which /etc, /usr, /var and /srv are overlays whose changes go to a scratch tmpfs, and /run
# is empty: the machine's own files, users and package database never change, nothing is
# left to clean up, and no systemd of the machine is asked to reload or stop anything.
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$1 source_dir=$2

needs_root_namespaces
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps curl setpriv; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
for dir in /etc /usr /var /srv; do
  [[ -d "$dir" ]] || skip "needs $dir to lay an overlay on"
done
reenter_in_namespaces -n -m -- "$@"
make_scratch
sitesrv=/usr/bin/sitesrv
site=/srv/sitesrv

build_package() {
  if ! cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" \
    >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL - cpack builds the package"
    exit 1
  fi
  deb=$(echo "$scratch"/package/sitesrv_*.deb)
  check_true "cpack builds one .deb" test -f "$deb"
  local depends contents
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  check_true "dpkg-shlibdeps found the C library" grep -q 'libc6 (>= ' <<<"$depends"
  check_true "dpkg-shlibdeps found Boost.Context" grep -q 'libboost-context' <<<"$depends"
  contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
  for path in ./usr/bin/sitesrv ./usr/lib/systemd/system/sitesrv.service \
    ./usr/share/doc/sitesrv/README.md ./usr/share/doc/sitesrv/operations.md \
    ./usr/share/doc/sitesrv/nginx/sitesrv.conf \
    ./usr/share/sitesrv/example-site/templates/home.html; do
    check_true "the package holds $path" grep -qx -- "$path" <<<"$contents"
  done
}

isolate_system() {
  mkdir "$scratch/overlay"
  mount -t tmpfs tmpfs "$scratch/overlay" || exit 1
  local dir layer
  for dir in etc usr var srv; do
    layer=$scratch/overlay/$dir
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$layer/upper,workdir=$layer/work" "/$dir" ||
      skip "overlay mounts are not permitted here"
  done
  mount -t tmpfs tmpfs /run || exit 1
}

# The home page as the build tree's binary renders the example site: what the installed one
# must send.
render_expected_home() {
  local build_binary=$build/sitesrv
  (cd "$source_dir/site" && exec "$build_binary" >/dev/null 2>&1) &
  local pid=$!
  started_pids+=("$pid")
  wait_for_http http://127.0.0.1:8080/robots.txt
  curl -sS -o "$scratch/expected-home" http://127.0.0.1:8080/
  kill "$pid"
  wait "$pid" 2>/dev/null
}

check_user() {
  local entry uid gid group_gid
  entry=$(getent passwd sitesrv)
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  group_gid=$(getent group sitesrv | cut -d: -f3)
  check_true "the user sitesrv is a system user ($entry)" test "${uid:-1000}" -lt 1000
  check "its primary group is the group sitesrv" "$group_gid" "$gid"
  check "it has no home" /nonexistent "$home"
  check "it cannot log in" /usr/sbin/nologin "$shell"
}

check_unit() {
  local unit=/usr/lib/systemd/system/sitesrv.service
  check "the unit runs the installed binary" "ExecStart=$sitesrv" "$(grep ^ExecStart= "$unit")"
  check "the unit is not enabled" "" \
    "$(find /etc/systemd -name 'sitesrv*' 2>/dev/null)"
  check_unit_verifies "$unit"
}

check_installed_site_is_served() {
  start_sitesrv "$site" installed setpriv --reuid=sitesrv --regid=sitesrv --init-groups
  local pid=$last_pid
  wait_for_http http://127.0.0.1:8080/robots.txt
  curl -sS -o "$scratch/robots" http://127.0.0.1:8080/robots.txt
  check_files "the installed binary serves the site's robots file" \
    "$source_dir/site/templates/robots.txt" "$scratch/robots"
  local head
  head=$(curl -sS -o "$scratch/home" -w '%{http_code} %{content_type}' http://127.0.0.1:8080/)
  check "the installed binary serves the home page" "200 text/html; charset=utf-8" "$head"
  check_files "the home page is the example site's" "$scratch/expected-home" "$scratch/home"
  kill "$pid"
  wait "$pid" 2>/dev/null
  check "the installed binary printed its start-up line" "listening on 8080" \
    "$(cat "$scratch/installed.out")"
  check "the installed binary logged nothing" "" "$(cat "$scratch/installed.err")"
}

dpkg_quietly() {
  if ! dpkg "$@" >"$scratch/dpkg.log" 2>&1; then
    cat "$scratch/dpkg.log"
    echo "FAIL - dpkg $*"
    failures=$((failures + 1))
    return 1
  fi
}

build_package
isolate_system
render_expected_home

echo "# first install"
dpkg_quietly -i "$deb"
check_user
check_true "the example site is installed unchanged" \
  diff -r "$source_dir/site" /usr/share/sitesrv/example-site
check_true "the example site was copied to $site" diff -r "$source_dir/site" "$site"
check "the binary is the build's" "" "$(cmp "$build/sitesrv" "$sitesrv" 2>&1)"
check_unit
check_installed_site_is_served

echo "# upgrade over a site directory that its owner emptied"
uid=$(id -u sitesrv)
find "$site" -mindepth 1 -delete
dpkg_quietly -i "$deb"
check "an upgrade copies no example site" "" "$(ls -A "$site")"
check "an upgrade keeps the user" "$uid" "$(id -u sitesrv)"

echo "# remove and purge"
dpkg_quietly -r sitesrv
check_true "remove takes the binary" test ! -e "$sitesrv"
check_true "remove takes the unit" test ! -e /usr/lib/systemd/system/sitesrv.service
check_true "remove keeps the site directory" test -d "$site"
dpkg_quietly -P sitesrv
check_true "purge keeps the user" getent passwd sitesrv
check "the package is gone" "" \
  "$(dpkg-query -W -f='${Status}' sitesrv 2>/dev/null | grep -w installed)"

echo "# first install without adduser, over a site its owner put in place"
userdel sitesrv
getent group sitesrv >/dev/null && groupdel sitesrv
mount --bind /dev/null /usr/sbin/adduser
mkdir -p "$site/templates"
printf 'mine\n' >"$site/templates/robots.txt"
dpkg_quietly -i "$deb"
check_user
check "the owner's site is left as it was" "templates/robots.txt: mine" \
  "$(cd "$site" && find . -type f -printf '%P: ' -exec cat {} \;)"

finish
