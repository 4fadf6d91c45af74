#!/usr/bin/env bash
# Builds everything and runs every test: the main build (unit, integration and
# end-to-end tests), a sanitizer build (unit and integration tests under
# AddressSanitizer and UndefinedBehaviorSanitizer), a ThreadSanitizer build
# (the USB, iOS and Internet end-to-end roads and the sessions' ends on every
# link, three times each) and a fuzzing build (each fuzz target for a short,
# bounded time). Exits non-zero when any step fails.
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

# ThreadSanitizer writes its reports beside the build; any report fails the step.
tsan_roads() {
    local reports=$root/build-tsan/tsan-reports
    rm -rf "$reports" && mkdir -p "$reports"
    TSAN_OPTIONS="log_path=$reports/report halt_on_error=0 suppressions=$root/tests/sanitizers/tsan.supp" \
        ctest --test-dir "$root/build-tsan" -R '^(UsbRoadTest|IosRoadTest|InternetRoadTest|Dialects/InternetDialectTest|SessionEndRoadTest)\.' \
        -j "$jobs" --repeat until-fail:3 --output-on-failure --timeout 600 || return 1
    if compgen -G "$reports/report.*" >/dev/null; then
        cat "$reports"/report.*
        return 1
    fi
}

if step "configure thread sanitizer" cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARI_TSAN=ON &&
   step "build thread sanitizer" cmake --build "$root/build-tsan" -j "$jobs" --target e2e_tests; then
    step "USB, iOS and Internet roads and session ends under ThreadSanitizer" tsan_roads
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
