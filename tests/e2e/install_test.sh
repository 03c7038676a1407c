#!/usr/bin/env bash
# cmake --install into a temporary prefix gives working programs, readable man
# pages, a sample configuration that passes its own check, a server that
# serves the demo page installed with it, and a service unit that
# systemd-analyze accepts (where it is installed).
# Usage: install_test.sh BUILD-DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/kest-install-XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT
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

# The installed server, run from the copied configuration with an HTTP port
# and no "webroot", serves the demo page installed beside it.
[ -f "$prefix/share/kest/web/index.html" ] || fail "no demo page"
[ -f "$prefix/share/kest/web/kest-client/index.js" ] || fail "no client module for the demo page"
web=$(realpath "$prefix/share/kest/web")
log="$prefix/server.log"
cp "$run/Ambly.cfg" "$run/Ambly.cfg.sample"
started=
# Ports below the range the system hands out to outgoing connections.
for attempt in 1 2 3 4 5 6 7 8; do
  tcp_port=$((20000 + RANDOM % 12000))
  web_port=$((20000 + RANDOM % 12000))
  [ "$tcp_port" != "$web_port" ] || continue
  { cat "$run/Ambly.cfg.sample"; echo "websocketport = $web_port"; } > "$run/Ambly.cfg"
  "$prefix/sbin/kest-server" -C "$run" -p "$tcp_port" </dev/null >"$log" 2>&1 &
  server=$!
  # Up within 30 seconds: the HTTP port opens first, then the TCP listener
  # ("Listening on"); or gone (a port was taken: another pair is tried).
  for _ in $(seq 300); do
    if grep -q "Listening on 127.0.0.1:$tcp_port\." "$log"; then started=yes; break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  # Still there once listening: a port taken makes it stop right after.
  if [ -n "$started" ] && ! kill -0 "$server" 2>/dev/null; then started=; fi
  [ -n "$started" ] && break
  kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; server=
done
[ -n "$started" ] || fail "the installed server's HTTP port did not open: $(cat "$log")"
grep -q "and $web on 127.0.0.1:$web_port" "$log" ||
  fail "the installed server does not serve $web: $(grep 'HTTP port' "$log")"
http_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$web_port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  timeout 10 cat <&3 || true
  exec 3<&-
}
page=$(http_get /)
grep -q '^HTTP/1.1 200' <<<"$page" || fail "GET / of the installed server: $page"
grep -qi '^content-type: text/html' <<<"$page" || fail "GET / is not HTML: $page"
grep -q '<title>Kest chat</title>' <<<"$page" || fail "GET / is not the demo page: $page"
module=$(http_get /kest-client/index.js)
grep -q '^HTTP/1.1 200' <<<"$module" || fail "GET /kest-client/index.js: $module"
kill "$server"
wait "$server" || true
server=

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
