#!/usr/bin/env bash
# The main job: installs what the build needs, builds the system and shows what
# was built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)"
echo
echo "Built:"
echo "  engine library  $root/build/src/libnuvarilib.so"
echo "  exported entry points:"
nm -D --defined-only "$root/build/src/libnuvarilib.so" | awk '{print "    " $3}'
echo "  system layer    $root/build/src/os/libnuvarios.so (simulated Mac)"
if [[ -x "$root/build/tools/engine-host/engine-host" ]]; then
  echo "  engine host     $root/build/tools/engine-host/engine-host (see --help)"
fi
if [[ -x "$root/build/tools/device-sim/device-sim" ]]; then
  echo "  device sim      $root/build/tools/device-sim/device-sim (see --help)"
fi
