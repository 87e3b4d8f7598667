#!/usr/bin/env bash
# Installs the build into a temporary root (cmake --install with DESTDIR) and
# runs the installed host from there, without --extension: it must find the
# installed extension folder, serve its pages through the links to the
# site's files in /etc, write its proxy script and store an upload in a
# session folder made by the installed ostrel-host-session-folder.
set -euo pipefail
build=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../support/wait_for_host.sh
. "$(dirname "$0")/../support/wait_for_host.sh"

DESTDIR=$root cmake --install "$build" >/dev/null

host=$root/usr/bin/ostrel-host
site=$root/var/lib/ostrel-host/site
for f in "$host" "$root/usr/sbin/ostrel-host-session-folder" "$site/OstrelHelper.dll" \
         "$site/templates/ReverseString.html" "$site/js/rest-client.js" "$site/js/tus.min.js" "$site/css/main.css" \
         "$root/lib/systemd/system/ostrel-host.service" "$root/etc/default/ostrel-host" \
         "$root/etc/logrotate.d/ostrel-host" "$root/usr/share/man/man1/ostrel-host.1.gz" \
         "$root/usr/share/man/man8/ostrel-host-session-folder.8.gz" "$root/usr/share/doc/ostrel-host/copyright"; do
  [ -f "$f" ] || fail "not installed: ${f#"$root"}"
done
for f in templates/ReverseString.html css/main.css js/rest-client.js; do
  [ "$(realpath "$site/$f")" = "$root/etc/ostrel-host/site/$f" ] || fail "$f is not the one in /etc: $(realpath "$site/$f")"
done
[ -d "$root/var/log/ostrel-host" ] || fail "no log folder"
[ -d "$site/MobileLog" ] || fail "no MobileLog folder"
[ -z "$(ls -A "$site/MobileLog")" ] || fail "MobileLog is not empty: $(ls -A "$site/MobileLog")"
[ -d "$site/PartialUploads" ] || fail "no PartialUploads folder"
[ ! -e "$site/js/serverfunctions.js" ] || fail "the proxy script is generated, not installed"
[ ! -e "$site/CMakeLists.txt" ] || fail "build files installed into the site"
# The unit starts what the package installs.
grep -q '^ExecStart=/usr/bin/ostrel-host --extension /var/lib/ostrel-host/site/OstrelHelper.dll ' \
  "$root/lib/systemd/system/ostrel-host.service" || fail "the unit does not start the installed host"

out=$root/host.out
"$host" --listen 127.0.0.1:0 --metrics-listen 127.0.0.1:0 >"$out" 2>&1 &
pid=$!
wait_for_host "$pid" "$out"
script=$base/scripts/OstrelHelper.dll

page=$(curl -sf "$script/") || fail "no root page"
grep -q 'OstrelHelper' <<<"$page" || fail "root page: $page"
# Read whole first: grep -q ending early would fail curl's write, and so the pipe.
proxy=$(curl -sf "$script/js/serverfunctions.js") || fail "no proxy script"
grep -q 'TOstrelHelper' <<<"$proxy" || fail "proxy script without the server class"
[ -f "$site/js/serverfunctions.js" ] || fail "the proxy script was not written into the installed site"

"$root/usr/sbin/ostrel-host-session-folder" --user "$(id -un)" 7 >/dev/null || fail "ostrel-host-session-folder 7"
[ "$(stat -c %a "$site/MobileLog/7")" = 750 ] || fail "session folder mode $(stat -c %a "$site/MobileLog/7")"
reply=$(curl -sf -X POST --data-binary '{"sessionid":"7","filename":"sig.png","image":"iVBORw0KGgo="}' \
  "$script/datasnap/rest/TOstrelHelper/UploadImage") || fail "upload failed"
[ "$reply" = '{"result":["{\"result\":\"success\"}"]}' ] || fail "upload reply: $reply"
[ "$(stat -c %s "$site/MobileLog/7/sig.png")" = 8 ] || fail "the uploaded file is not there whole"
# A resumable upload (tus) of the same image, created with all its bytes.
printf '\x89PNG\r\n\x1a\n' >"$root/sig.png"
status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Tus-Resumable: 1.0.0' -H 'Upload-Length: 8' \
  -H "Upload-Metadata: sessionid $(printf 7 | base64),filename $(printf tus.png | base64)" \
  -H 'Content-Type: application/offset+octet-stream' --data-binary @"$root/sig.png" \
  "$script/uploads/")
[ "$status" = 201 ] || fail "resumable upload: $status"
[ "$(stat -c %s "$site/MobileLog/7/tus.png")" = 8 ] || fail "the resumable upload is not there whole"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$metrics/healthz")" = 200 ] || fail "health check"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "the installed host ended with $status: $(cat "$out")"
echo "installed host ran from $root"
