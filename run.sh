#!/usr/bin/env bash
# Builds Kest and starts the server on the example configuration in examples/.
# Extra arguments go to kest-server. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"
. tools/prereqs.sh
kest_prereqs build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target kest-server kest-dbf kest-client
# The example tables are made from the CSV files in examples/ on the first run.
examples/make-tables.sh "$PWD/build/apps/kest-dbf/kest-dbf"
exec build/apps/kest-server/kest-server -C examples "$@"
