#!/usr/bin/env bash
# Installs the Debian package with dpkg into a throw-away copy of this
# machine's root, where no systemd runs (an overlay over / in a mount
# namespace of its own, entered with chroot), and uses it as an operator
# would: session folders made with ostrel-host-session-folder, the unit's
# command run by hand as the service's user, uploads, a log rotation, a
# reinstall over changed configuration, an upgrade from the layout before
# the Debian revision, remove and purge.
#   installed_package_test.sh DEB
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../support/wait_for_host.sh
. "$(dirname "$0")/../support/wait_for_host.sh"

if [ -z "${OSTREL_PACKAGE_ROOT:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "skipped: installing a package into a copy of the root needs root and mount namespaces"
    exit 77
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-package-root-XXXXXX")
  status=0
  # Every mount below lives in the namespace and goes with it.
  OSTREL_PACKAGE_ROOT=$work unshare --mount --propagation private -- "$0" "$@" || status=$?
  rmdir "$work"
  exit $status
fi

work=$OSTREL_PACKAGE_ROOT
mount -t tmpfs ostrel-package-root "$work"
mkdir "$work/upper" "$work/overlay-work" "$work/root"
root=$work/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$root/tmp/ostrel-host.deb"

host_pid=
stop_host() {
  if [ -n "$host_pid" ]; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" || fail "the host ended with $?: $(cat "$root/tmp/host.out")"
    host_pid=
  fi
}
trap 'kill -KILL $host_pid 2>/dev/null || true' EXIT

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
# Runs dpkg in the root; its output is in $dpkg_out.
dpkg_in_root() {
  dpkg_out=$(in_root dpkg "$@" 2>&1) || fail "dpkg $*: $dpkg_out"
}
owner_and_mode() { in_root stat -c '%U:%G %a' "$1"; }
site=/var/lib/ostrel-host/site

# --- Fresh install, without systemd.
dpkg_in_root -i /tmp/ostrel-host.deb
grep -q 'systemd is not running' <<<"$dpkg_out" || fail "postinst does not say the service was not started: $dpkg_out"
in_root getent passwd ostrel-host >/dev/null || fail "no service user"
[ "$(owner_and_mode $site/MobileLog)" = "ostrel-host:ostrel-host 755" ] || fail "MobileLog: $(owner_and_mode $site/MobileLog)"
[ "$(owner_and_mode $site/js)" = "ostrel-host:ostrel-host 755" ] || fail "js: $(owner_and_mode $site/js)"
[ "$(owner_and_mode /var/log/ostrel-host)" = "ostrel-host:adm 2750" ] ||
  fail "log folder: $(owner_and_mode /var/log/ostrel-host)"
[ "$(in_root readlink -f $site/templates/ReverseString.html)" = /etc/ostrel-host/site/templates/ReverseString.html ] ||
  fail "the templates are not the ones in /etc"
if in_root sh -c 'command -v systemd-analyze' >/dev/null; then
  out=$(in_root systemd-analyze verify /lib/systemd/system/ostrel-host.service 2>&1) || fail "the unit: $out"
fi

# --- Session folders: one that root made with mkdir, which the service
# cannot write, and a new one.
in_root mkdir $site/MobileLog/42 $site/MobileLog/44
out=$(in_root ostrel-host-session-folder 42 43 2>&1) || fail "ostrel-host-session-folder 42 43: $out"
for id in 42 43; do
  [ "$(owner_and_mode $site/MobileLog/$id)" = "ostrel-host:ostrel-host 750" ] ||
    fail "session folder $id: $(owner_and_mode $site/MobileLog/$id)"
done
# What an upload could never name is refused, and so is a link, which is
# not followed: the service owns MobileLog and could plant one.
in_root ln -s /etc $site/MobileLog/planted
refused() { # ID MESSAGE
  local status=0 out
  out=$(in_root ostrel-host-session-folder "$1" 2>&1) || status=$?
  [ "$status" = 1 ] || fail "ostrel-host-session-folder '$1' ended with $status: $out"
  grep -qF -- "$2" <<<"$out" || fail "ostrel-host-session-folder '$1' says: $out"
}
for id in '' . .. a/b 'a\b' a:b; do
  refused "$id" "\"$id\" is no session id"
done
refused planted "MobileLog/planted is there but is no folder"
[ "$(owner_and_mode /etc)" = "root:root 755" ] || fail "a planted link was followed: /etc is $(owner_and_mode /etc)"

# --- The operator's settings and a changed template.
free_ports() {
  in_root sed -i 's/^OSTREL_HOST_OPTIONS=.*/OSTREL_HOST_OPTIONS="--listen 127.0.0.1:0 --metrics-listen 127.0.0.1:0"/' \
    /etc/default/ostrel-host
}
free_ports
in_root sed -i 's|<h1>OstrelHelper</h1>|<h1>OstrelHelper at the operator'"'"'s</h1>|' \
  /etc/ostrel-host/site/templates/ReverseString.html

# --- The unit's commands, by hand, as the service's user with the unit's umask.
as_service() { # UNIT-KEY: becomes the unit's command of that key
  local command
  command=$(sed -n "s/^$1=//p" "$root/lib/systemd/system/ostrel-host.service")
  [ -n "$command" ] || fail "no $1 in the unit"
  local uid gid
  uid=$(in_root id -u ostrel-host) gid=$(in_root id -g ostrel-host)
  exec chroot --userspec="$uid:$gid" --groups="$gid" "$root" env -i PATH=/usr/bin:/bin \
    sh -c "umask 027; . /etc/default/ostrel-host; exec $command"
}
start_host() {
  # Emptied here, not only by the background job's redirection, which may
  # come after the wait has read an earlier host's ready lines.
  : >"$root/tmp/host.out"
  as_service ExecStart >"$root/tmp/host.out" 2>&1 &
  host_pid=$!
  wait_for_host "$host_pid" "$root/tmp/host.out"
  script=$base/scripts/OstrelHelper.dll
}
upload() { # SESSION FILE BASE64
  curl -s -X POST --data-binary "{\"sessionid\":\"$1\",\"filename\":\"$2\",\"image\":\"$3\"}" \
    "$script/datasnap/rest/TOstrelHelper/UploadImage"
}
success='{"result":["{\"result\":\"success\"}"]}'

# The unit's check before the start names the two folders the service cannot
# write, root's own and the planted link's, a line each, and fails.
status=0
out=$(as_service ExecStartPre 2>&1) || status=$?
[ "$status" = 1 ] || fail "the unit's check ended with $status: $out"
[ "$(grep -c ' \[error\] ' <<<"$out")" = 2 ] || fail "the unit's check says: $out"
for folder in 44 planted; do
  grep -qF "[error] session folder $site/MobileLog/$folder cannot be written: Permission denied" <<<"$out" ||
    fail "the unit's check does not name $folder: $out"
done
start_host

for id in 42 43; do
  reply=$(upload $id sig.png iVBORw0KGgo=)
  [ "$reply" = "$success" ] || fail "upload to $id: $reply"
  [ "$(in_root stat -c %s $site/MobileLog/$id/sig.png)" = 8 ] || fail "the upload to $id is not there whole"
  [ "$(owner_and_mode $site/MobileLog/$id/sig.png)" = "ostrel-host:ostrel-host 640" ] ||
    fail "uploaded file: $(owner_and_mode $site/MobileLog/$id/sig.png)"
done
# A folder made by root and left so is what the command is for.
reply=$(upload 44 sig.png iVBORw0KGgo=)
[ "$reply" != "$success" ] && [ ! -e "$root$site/MobileLog/44/sig.png" ] || fail "root's own folder took an upload"
# The service's log says so, once, with the client and the system's reason.
until=$((SECONDS + 30))
while ((SECONDS < until)) && ! grep -q 'upload failed' "$root/tmp/host.out"; do sleep 0.1; done
[ "$(grep -c '\[warn\] upload failed from 127.0.0.1: Cannot create file "'"$site"'/MobileLog/44/sig.png". Permission denied$' \
  "$root/tmp/host.out")" = 1 ] || fail "the failed upload is not one line in the log: $(cat "$root/tmp/host.out")"

page=$(curl -sf "$script/") || fail "no root page"
grep -q "OstrelHelper at the operator's" <<<"$page" || fail "the root page is not the operator's template: $page"

log=/var/log/ostrel-host/access.log
[ "$(owner_and_mode $log)" = "ostrel-host:adm 640" ] || fail "access log: $(owner_and_mode $log)"
grep -q 'POST /scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper/UploadImage' "$root$log" ||
  fail "no upload in the access log"

# --- logrotate's rule, with no systemd to pass the signal on.
in_root logrotate -f -s /tmp/logrotate.status /etc/logrotate.d/ostrel-host || fail "logrotate"
grep -q 'UploadImage' "$root$log.1" || fail "the rotated log lacks the uploads"
[ "$(owner_and_mode $log)" = "ostrel-host:adm 640" ] || fail "the new access log: $(owner_and_mode $log)"
# The signal is taken up in its own time: ask until a request lands in the new file.
until=$((SECONDS + 60))
while ((SECONDS < until)) && ! grep -q 'GET /scripts/OstrelHelper.dll/css/main.css' "$root$log"; do
  curl -sf -o /dev/null "$script/css/main.css" || fail "no style sheet"
  sleep 0.1
done
grep -q 'GET /scripts/OstrelHelper.dll/css/main.css' "$root$log" || fail "the host did not reopen its log after rotation"
stop_host

# --- Reinstall over the operator's changes: configuration and uploads stay.
dpkg_in_root -i /tmp/ostrel-host.deb
grep -q "OstrelHelper at the operator's" "$root/etc/ostrel-host/site/templates/ReverseString.html" ||
  fail "the reinstall replaced the operator's template"
grep -q 'listen 127.0.0.1:0' "$root/etc/default/ostrel-host" || fail "the reinstall replaced the operator's settings"
[ -f "$root$site/MobileLog/42/sig.png" ] || fail "the reinstall lost an upload"

# --- Remove keeps configuration and uploads; purge keeps uploads unless asked.
dpkg_in_root -r ostrel-host
[ ! -e "$root/usr/bin/ostrel-host" ] || fail "remove left the program"
[ -f "$root$site/MobileLog/42/sig.png" ] && [ -f "$root/etc/ostrel-host/site/templates/ReverseString.html" ] ||
  fail "remove took uploads or configuration"
dpkg_in_root -P ostrel-host
grep -q "kept the uploaded images in $site/MobileLog" <<<"$dpkg_out" || fail "purge does not say it kept the images: $dpkg_out"
[ -f "$root$site/MobileLog/42/sig.png" ] || fail "purge deleted the uploads unasked"
[ ! -e "$root/etc/ostrel-host" ] && [ ! -e "$root/var/log/ostrel-host" ] || fail "purge left configuration or logs"
in_root getent passwd ostrel-host >/dev/null || fail "purge removed the user that owns the kept uploads"

dpkg_in_root -i /tmp/ostrel-host.deb
[ "$(owner_and_mode $site/MobileLog/42/sig.png)" = "ostrel-host:ostrel-host 640" ] ||
  fail "an install after purge does not own the kept uploads: $(owner_and_mode $site/MobileLog/42/sig.png)"
echo 'ostrel-host ostrel-host/purge_uploads boolean true' | in_root debconf-set-selections
dpkg_in_root -P ostrel-host
grep -q "deleted the uploaded images" <<<"$dpkg_out" || fail "purge does not say it deleted the images: $dpkg_out"
[ ! -e "$root/var/lib/ostrel-host" ] || fail "purge, asked to, left $(find "$root/var/lib/ostrel-host")"
! in_root getent passwd ostrel-host >/dev/null || fail "purge left the user"

# --- Upgrade from 1.0.0, whose site files were plain files in /var/lib,
# with a template the operator had changed there.
old=$work/old
mkdir -p "$old/DEBIAN" "$old$site/templates" "$old$site/css" "$old$site/js" "$old$site/MobileLog"
printf '<h1>OstrelHelper</h1>\n' >"$old$site/templates/ReverseString.html"
printf 'body {}\n' >"$old$site/css/main.css"
printf '// client\n' >"$old$site/js/rest-client.js"
(cd "$old" && find var -type f -exec md5sum {} +) >"$old/DEBIAN/md5sums"
cat >"$old/DEBIAN/control" <<EOF
Package: ostrel-host
Version: 1.0.0
Architecture: $(dpkg-deb -f "$deb" Architecture)
Maintainer: OstrelHelper maintainers <ostrel@localhost>
Description: the layout before the Debian revision
EOF
dpkg-deb --root-owner-group -b "$old" "$root/tmp/old.deb" >/dev/null
dpkg_in_root -i /tmp/old.deb
printf '<h1>Changed under 1.0.0</h1>\n' >"$root$site/templates/ReverseString.html"
dpkg_in_root -i /tmp/ostrel-host.deb
[ "$(in_root readlink -f $site/templates)" = /etc/ostrel-host/site/templates ] ||
  fail "after the upgrade templates is $(in_root ls -ld $site/templates)"
kept=/etc/ostrel-host/site/templates/ReverseString.html.dpkg-old
grep -q 'Changed under 1.0.0' "$root$kept" || fail "the change made under 1.0.0 is lost: $dpkg_out"
grep -q "kept as $kept" <<<"$dpkg_out" || fail "the upgrade does not say where the change went: $dpkg_out"
[ ! -e "$root/etc/ostrel-host/site/css/main.css.dpkg-old" ] || fail "an unchanged file was kept as a change"
free_ports
start_host
page=$(curl -sf "$script/") || fail "no root page after the upgrade"
grep -q '<h1>OstrelHelper</h1>' <<<"$page" || fail "the upgraded host does not serve the new template: $page"
stop_host
echo "package installed, used, upgraded and purged in a copy of the root"
