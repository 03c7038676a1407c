#!/usr/bin/env bash
# cmake --install into a temporary prefix gives working programs, readable man
# pages, a sample configuration that passes its own check, and a service unit
# that systemd-analyze accepts (where it is installed).
# Usage: install_test.sh BUILD-DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/kest-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

"$prefix/sbin/kest-server" --version | grep -q '^kest-server ' || fail "kest-server --version"
"$prefix/bin/kest-client" --help | grep -q 'usage: kest-client' || fail "kest-client --help"
"$prefix/bin/kest-dbf" --help | grep -q 'kest-dbf' || fail "kest-dbf --help"

for page in man8/kest-server.8 man1/kest-client.1 man1/kest-dbf.1; do
  [ -f "$prefix/share/man/$page" ] || fail "no man page $page"
  if command -v man >/dev/null; then
    name=$(basename "$page"); name=${name%.*}
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l --warnings "$prefix/share/man/$page" 2>&1 >/dev/null) ||
      fail "man $page"
    [ -z "$out" ] || fail "man $page warns: $out"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$prefix/share/man/$page" 2>/dev/null | grep -q "^NAME" ||
      fail "man $page has no NAME"
  fi
done

# The sample configuration, copied as an operator would, with its tables made
# by the installed table tool, passes the installed server's check.
run="$prefix/run"
cp -r "$prefix/share/kest/examples" "$run"
"$run/make-tables.sh" "$prefix/bin/kest-dbf" >/dev/null
"$prefix/sbin/kest-server" --check -C "$run" >/dev/null || fail "the sample configuration's check"
for doc in README.md commands.md configuration.md; do
  [ -f "$prefix/share/doc/kest/$doc" ] || fail "no $doc"
done

unit="$prefix/share/kest/contrib/kest-server.service"
[ -f "$unit" ] || fail "no service unit"
[ -f "$prefix/share/kest/contrib/Containerfile" ] || fail "no Containerfile"
if command -v systemd-analyze >/dev/null; then
  sed "s#/usr/local/sbin/kest-server#$prefix/sbin/kest-server#" "$unit" > "$prefix/kest-server.service"
  MANPATH="$prefix/share/man" systemd-analyze verify "$prefix/kest-server.service" ||
    fail "systemd-analyze verify"
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi
echo "install: ok"
