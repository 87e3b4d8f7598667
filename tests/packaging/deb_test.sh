#!/usr/bin/env bash
# Builds the Debian package with CPack and checks what it holds: the layout,
# the documentation, the maintainer scripts, the configuration files, the
# version and the dependencies. Then installs it as an operator would
# (installed_package_test.sh).
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/ostrel-host_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $(ls "$work")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
site=./var/lib/ostrel-host/site
for path in ./usr/bin/ostrel-host ./usr/sbin/ostrel-host-session-folder "$site/OstrelHelper.dll" \
            "$site/MobileLog/" "$site/PartialUploads/" "$site/js/" "$site/templates" "$site/css" \
            "$site/js/rest-client.js" "$site/js/tus.min.js" \
            ./etc/ostrel-host/site/templates/ReverseString.html ./etc/ostrel-host/site/js/rest-client.js \
            ./lib/systemd/system/ostrel-host.service ./etc/default/ostrel-host ./etc/logrotate.d/ostrel-host \
            ./var/log/ostrel-host/ ./usr/share/man/man1/ostrel-host.1.gz \
            ./usr/share/man/man8/ostrel-host-session-folder.8.gz ./usr/share/doc/ostrel-host/copyright \
            ./usr/share/doc/ostrel-host/changelog.Debian.gz ./usr/share/doc/ostrel-host/README.md.gz \
            ./usr/share/doc/ostrel-host/operators-guide.md.gz ./usr/share/doc/ostrel-host/users-guide.md.gz; do
  grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
if grep -q '^\./usr/local/' <<<"$contents"; then fail "package installs below /usr/local"; fi
# The site's files are links into /etc, but for the folder the extension writes.
links=$(dpkg-deb -c "$deb" | awk '$1 ~ /^l/ {print $6, $8}')
grep -qxF "$site/templates ../../../../etc/ostrel-host/site/templates" <<<"$links" || fail "templates: $links"
grep -qxF "$site/js/rest-client.js ../../../../../etc/ostrel-host/site/js/rest-client.js" <<<"$links" ||
  fail "js/rest-client.js: $links"
man_page=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/ostrel-host.1.gz | zcat)
grep -qF 'drain\-seconds' <<<"$man_page" || fail "the man page does not list the options"

dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
[ -f "$work/control/templates" ] || fail "no debconf templates"
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst makes no service user"
# Every file below /etc is a configuration file, and nothing else.
diff <(sort "$work/control/conffiles") <(grep '^\./etc/.*[^/]$' <<<"$contents" | sed 's/^\.//' | sort) ||
  fail "conffiles are not the files below /etc"

changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/ostrel-host/changelog.Debian.gz | zcat)
version=$(dpkg-deb -f "$deb" Version)
[[ $version == *-* ]] || fail "version $version has no Debian revision"
[ "$(head -n1 <<<"$changelog" | sed -n 's/^ostrel-host (\([^)]*\)).*/\1/p')" = "$version" ] ||
  fail "the changelog's version is not the package's $version"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libjemalloc2 adduser logrotate procps debconf; do
  grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
# Where nothing is in front, a stop does not wait for a balancer.
default_options=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/default/ostrel-host | grep '^OSTREL_HOST_OPTIONS=')
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/ostrel-host.service)
if grep -q -- '--drain-seconds' <<<"$default_options$(grep '^Environment=' <<<"$unit")"; then
  fail "the packaged options drain at every stop: $default_options"
fi
echo "package $(basename "$deb"): ok"

"$here/installed_package_test.sh" "$deb"
