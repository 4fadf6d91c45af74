#!/usr/bin/env bash
# Builds everything and runs every test: the main build (unit, integration and
# end-to-end tests), a sanitizer build (unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer) and a fuzzing build (each
# fuzz target for a short, bounded time). Exits non-zero when any step fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
failed=()

step() {  # step NAME COMMAND...
    local name=$1
    shift
    echo "== $name"
    if ! "$@"; then
        echo "== $name: FAILED"
        failed+=("$name")
        return 1
    fi
}

step "install packages" "$root/scripts/setup.sh" --test || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if step "configure" cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
   step "build" cmake --build "$root/build" -j "$jobs"; then
    step "tests" ctest --test-dir "$root/build" -LE fuzz -j "$jobs" --output-on-failure --timeout 300
fi

if step "configure sanitizers" cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVARI_SANITIZE=ON &&
   step "build sanitizers" cmake --build "$root/build-sanitize" -j "$jobs" --target test-binaries; then
    step "tests under sanitizers" ctest --test-dir "$root/build-sanitize" -L 'unit|integration' -j "$jobs" --output-on-failure --timeout 600
fi

if step "configure fuzzing" env CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARI_FUZZ=ON -DFUZZ_SECONDS=30 &&
   step "build fuzzing" cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz-targets; then
    step "fuzzing" ctest --test-dir "$root/build-fuzz" -L fuzz -j "$jobs" --output-on-failure
fi

if (( ${#failed[@]} )); then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all tests passed"
