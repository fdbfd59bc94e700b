#!/usr/bin/env bash
# Builds the `debug` preset (no sanitizer) and runs the fault-injection tests
# under valgrind memcheck: every kernel call of each entry point failing in
# turn, with uninitialised reads and leaks reported as errors. Corpus cases
# use PXPSD_CORPUS (they skip when it is unset).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh debug --target test_robustness test_load test_info test_save test_color_profiles test_render
bin=build/debug/bin
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
          --track-origins=yes --quiet --suppressions=scripts/valgrind.supp)
status=0
run() {
    local start=$SECONDS
    if ! "${memcheck[@]}" "$@" --gtest_brief=1 >"build/debug/valgrind-$(basename "$1").log" 2>&1; then
        tail -n 80 "build/debug/valgrind-$(basename "$1").log"
        echo "valgrind: $* failed" >&2
        status=1
        return
    fi
    echo "valgrind: $(basename "$1") $2: clean in $((SECONDS - start)) s"
}
run "$bin/test_robustness" --gtest_filter='Faults.*'
run "$bin/test_load" --gtest_filter='*LoadFaults*:CompositeFaults.*'
run "$bin/test_info" --gtest_filter='InfoFaults.*'
run "$bin/test_save" --gtest_filter='SaveFaults.*:DocumentSave.FailuresEndCleanly'
# The colour engine on the kernel's memory: blocks it reads before writing
# would show here, and so would a refused allocation that the engine's call
# is abandoned at.
run "$bin/test_color_profiles" --gtest_filter='-Wild*'
run "$bin/test_render" --gtest_filter='Render.EveryFailing*:Render.Hostile*:Descriptor.*'
exit $status
