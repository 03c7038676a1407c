#!/usr/bin/env bash
# Installs what building and testing Kest needs on Debian, when run as root.
# Sourced by run.sh and test.sh; "kest_prereqs build" or "kest_prereqs test".
kest_prereqs() {
  local want=(cmake g++ make libgtest-dev libncurses-dev libedit-dev libhiredis-dev libwebsockets-dev libuv1-dev libssl-dev)
  if [ "$1" = test ]; then
    want+=(clang clang-format python3 python3-dbf python3-dbfread libdbd-xbase-perl redis-server)
    # The JavaScript client's tests; a Node that came another way is kept.
    command -v node >/dev/null || want+=(nodejs)
    command -v npm >/dev/null || want+=(npm)
    # The demo page's browser test drives the installed Chromium.
    command -v chromium >/dev/null || want+=(chromium)
  fi
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null || {
      echo "apt-get could not install: ${missing[*]}" >&2; return 1; }
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them first, e.g.: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}
