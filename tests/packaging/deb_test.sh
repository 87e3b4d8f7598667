#!/usr/bin/env bash
# Builds the Debian package with CPack and checks what it holds: the layout,
# the maintainer scripts, the configuration files and the dependencies.
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/ostrel-host_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $(ls "$work")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/ostrel-host ./var/lib/ostrel-host/site/OstrelHelper.dll \
            ./var/lib/ostrel-host/site/templates/ReverseString.html ./var/lib/ostrel-host/site/js/rest-client.js \
            ./var/lib/ostrel-host/site/MobileLog/ ./lib/systemd/system/ostrel-host.service \
            ./etc/default/ostrel-host ./etc/logrotate.d/ostrel-host; do
  grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
if grep -q '^\./usr/local/' <<<"$contents"; then fail "package installs below /usr/local"; fi

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no $script"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst makes no service user"
diff <(sort "$work/control/conffiles") <(printf '/etc/default/ostrel-host\n/etc/logrotate.d/ostrel-host\n') ||
  fail "conffiles"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libjemalloc2 adduser; do
  grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
echo "package $(basename "$deb"): ok"
