#!/usr/bin/env bash
# Every series that a running host's /metrics serves, and every option that
# its --help lists, is named in the operator's guide.
#   operators_guide_test.sh OSTREL_HOST SITE_DIR GUIDE
set -euo pipefail
host=$1 site=$2 guide=$3
out=$(mktemp "${TMPDIR:-/tmp}/ostrel-docs-XXXXXX")
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=../support/wait_for_host.sh
. "$(dirname "$0")/../support/wait_for_host.sh"

"$host" --extension "$site/OstrelHelper.dll" --listen 127.0.0.1:0 --metrics-listen 127.0.0.1:0 >"$out" 2>&1 &
pid=$!
wait_for_host "$pid" "$out"
# One call first: some series appear only once the extension has served.
curl -sf -o /dev/null "$base/scripts/OstrelHelper.dll/datasnap/rest/TOstrelHelper/EchoString/x" || fail "no call"
families=$(curl -sf "$metrics/metrics" | sed -n 's/^# TYPE \([^ ]*\) .*/\1/p') || fail "no metrics"
[ -n "$families" ] || fail "/metrics names no series"
missing=()
for family in $families; do
  grep -qF "\`$family" "$guide" || missing+=("$family")
done
((${#missing[@]} == 0)) || fail "not in $(basename "$guide"): ${missing[*]}"

options=$("$host" --help | sed -n 's/^  \(--[a-z0-9-]*\).*/\1/p')
[ -n "$options" ] || fail "--help lists no option"
for option in $options; do
  grep -qF "\`$option" "$guide" || missing+=("$option")
done
((${#missing[@]} == 0)) || fail "options of --help not in $(basename "$guide"): ${missing[*]}"
echo "$(wc -w <<<"$families") series and $(wc -w <<<"$options") options, each in the guide"
