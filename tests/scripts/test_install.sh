#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user gets:
# the installed command runs by its own RPATH, a CMake consumer
# (find_package(pxpsd)) and a pkg-config consumer build and load the module
# from the installed tree, the module exports its entry points only, and
# the README's C examples build and run.
set -euo pipefail
pxpsd=$1
build=$(cd "$(dirname "$pxpsd")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# The installed tree must stand alone: no module directory from the build.
unset PXPSD_MODULE_DIR

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

libdir=$(dirname "$(find "$prefix" -name 'libpxkernel.so' | head -n1)")
[[ -n "$libdir" && -f "$libdir/libpxpsd.so" ]] || fail "libpxkernel and libpxpsd are not installed side by side"
[[ -f "$prefix/include/px/kernel.h" ]] || fail "headers not installed"
[[ ! -e "$prefix/include/px/kernel_testing.h" ]] || fail "the testing header is installed"

# The gdk-pixbuf loader, when the build has it: in the prefix's loaders
# folder, finding the kernel and the module by its own RPATH, with its
# thumbnailer entry and the .psb glob.
if [[ -f "$build/gdk-pixbuf/loaders/libpixbufloader-pxpsd.so" ]]; then
    loader=$(find "$prefix" -path '*/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-pxpsd.so' | head -n1)
    [[ -n "$loader" ]] || fail "the gdk-pixbuf loader is not in PREFIX/.../gdk-pixbuf-2.0/2.10.0/loaders"
    [[ -f "$prefix/share/thumbnailers/pxpsd.thumbnailer" ]] || fail "no share/thumbnailers/pxpsd.thumbnailer"
    grep -q '^Exec=gdk-pixbuf-thumbnailer -s %s %u %o$' "$prefix/share/thumbnailers/pxpsd.thumbnailer" ||
        fail "the thumbnailer entry does not run gdk-pixbuf-thumbnailer"
    grep -q '\*\.psb' "$prefix/share/mime/packages/pxpsd.xml" || fail "no mime entry for .psb"
    if ! readelf -d "$libdir/libpxkernel.so" | grep -q 'libasan'; then
        kernel=$(ldd "$loader" | awk '/libpxkernel/ {print $3}')
        [[ -n "$kernel" && $(dirname "$(realpath "$kernel")") == $(realpath "$libdir") ]] ||
            fail "the loader does not find the installed kernel"
        query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
        "$query" "$loader" >"$work/loaders.cache" && grep -q '"pxpsd"' "$work/loaders.cache" ||
            fail "gdk-pixbuf-query-loaders does not register the installed loader"
        /usr/bin/python3 "$(dirname "$0")/../../scripts/make_sample.py" "$work/thumb.psd" --width 300 --height 200
        if command -v gdk-pixbuf-thumbnailer >/dev/null; then
            GDK_PIXBUF_MODULE_FILE=$work/loaders.cache gdk-pixbuf-thumbnailer -s 128 "$work/thumb.psd" "$work/thumb.png" ||
                fail "gdk-pixbuf-thumbnailer does not read a PSD through the installed loader"
            [[ $(head -c 4 "$work/thumb.png" | tail -c 3) == PNG ]] || fail "the thumbnail is not a PNG"
        fi
    fi
fi

version=$("$prefix/bin/pxpsd" --version) || fail "installed pxpsd --version failed"
man=$prefix/share/man/man1/pxpsd.1
[[ -f "$man" ]] || fail "no manual page in share/man/man1"
grep -qF 'from\-layers DIR' "$man" || fail "the manual page does not hold the options"
if command -v man >/dev/null; then
    page=$(MANWIDTH=80 man -l "$man" 2>/dev/null)
    grep -q -- '--from-layers DIR' <<<"$page" && grep -q '^SYNOPSIS' <<<"$page" &&
        grep -q '^EXIT STATUS' <<<"$page" ||
        fail "the manual page does not format to the options in plain minus signs"
fi
[[ "$version" =~ ^pxpsd\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "unexpected version line: $version"

exports=$(nm -D --defined-only "$libdir/libpxpsd.so" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sed 's/@.*//' | sort -u)
expected=$(printf '%s\n' DllMain fltInfo fltLoad fltSave pxCloseDocument pxDescribeDocument pxDescribeLayer \
    pxExtensionInfo pxGetProfile pxLastFailure pxLoadPixels pxOpenDocument pxSaveDocument | sort)
[[ "$exports" == "$expected" ]] || fail "libpxpsd exports: $(echo $exports)"

# A build with sanitizers makes every consumer link the same runtime.
flags=()
if readelf -d "$libdir/libpxkernel.so" | grep -q 'libasan'; then
    flags=(-fsanitize=address,undefined)
fi

mkdir -p "$work/consumer"
cat >"$work/consumer/main.c" <<'SRC'
#include <px/kernel.h>
#include <stdio.h>

int main(void) {
    KrnFilterModule module;
    int32_t rc = KrnLoadFilterModule(NULL, &module);
    if (rc != RC_SUCCESS) {
        printf("module: %s (%s)\n", pxResultName(rc), KrnModuleError());
        return 1;
    }
    int32_t ok = module.dllMain(NULL, 1, NULL);
    KrnUnloadFilterModule(&module);
    printf("%s\n", ok == 1 ? pxResultName(RC_SUCCESS) : "DllMain failed");
    return ok == 1 ? 0 : 1;
}
SRC
cat >"$work/consumer/CMakeLists.txt" <<'SRC'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(pxpsd REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE pxpsd::pxkernel)
if(NOT EXISTS "${PXPSD_MODULE_DIR}/libpxpsd.so")
  message(FATAL_ERROR "PXPSD_MODULE_DIR does not hold the module: ${PXPSD_MODULE_DIR}")
endif()
SRC

cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "find_package(pxpsd) consumer does not configure"; }
cmake --build "$work/consumer/build" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "find_package(pxpsd) consumer does not build"; }
out=$("$work/consumer/build/consumer") || fail "find_package consumer: $out"
[[ "$out" == RC_SUCCESS ]] || fail "find_package consumer printed: $out"

pcdir=$(dirname "$(find "$prefix" -name pxpsd.pc | head -n1)")
pc_flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs pxpsd) || fail "pkg-config pxpsd"
# shellcheck disable=SC2086
cc "${flags[@]}" -o "$work/pc_consumer" "$work/consumer/main.c" $pc_flags -Wl,-rpath,"$libdir" ||
    fail "pkg-config consumer does not build"
out=$("$work/pc_consumer") || fail "pkg-config consumer: $out"
[[ "$out" == RC_SUCCESS ]] || fail "pkg-config consumer printed: $out"

# The host example of the README builds against the installed headers.
readme=$(dirname "$0")/../../README.md
if [[ -f "$readme" ]]; then
    awk '/^```c$/ {on=1; next} /^```$/ {if (on) exit} on' "$readme" >"$work/readme_example.c"
    # shellcheck disable=SC2086
    cc "${flags[@]}" -Wall -Wextra -Werror -o "$work/readme_example" "$work/readme_example.c" $pc_flags ||
        fail "the README's C example does not build"
    /usr/bin/python3 "$(dirname "$0")/../../scripts/make_sample.py" "$work/picture.psd" --width 40 --height 30
    out=$(cd "$work" && LD_LIBRARY_PATH=$libdir ./readme_example) || fail "the README's example: $out"
    [[ "$out" == RC_SUCCESS && $(stat -c %s "$work/picture.rgb") -eq $((40 * 30 * 3)) ]] ||
        fail "the README's example printed $out"
    # The second C example writes a file with fltSave.
    awk '/^```c$/ {n++; if (n == 2) {on=1; next}} /^```$/ {if (on) exit} on' "$readme" >"$work/readme_save.c"
    # shellcheck disable=SC2086
    cc "${flags[@]}" -Wall -Wextra -Werror -o "$work/readme_save" "$work/readme_save.c" $pc_flags -Wl,-rpath,"$libdir" ||
        fail "the README's fltSave example does not build"
    out=$(cd "$work" && ./readme_save) || fail "the README's fltSave example: $out"
    [[ "$out" == RC_SUCCESS && $(head -c 4 "$work/gradient.psd") == 8BPS ]] ||
        fail "the README's fltSave example printed $out"
    "$prefix/bin/pxpsd" info "$work/gradient.psd" | grep -q '^size: 64 x ' ||
        fail "pxpsd does not read what the README's fltSave example wrote"
    # The third opens the sample through the extension interface and takes
    # its composite at 16 bits a sample.
    awk '/^```c$/ {n++; if (n == 3) {on=1; next}} /^```$/ {if (on) exit} on' "$readme" >"$work/readme_ext.c"
    # shellcheck disable=SC2086
    cc "${flags[@]}" -Wall -Wextra -Werror -o "$work/readme_ext" "$work/readme_ext.c" $pc_flags -Wl,-rpath,"$libdir" ||
        fail "the README's extension example does not build"
    out=$(cd "$work" && ./readme_ext 2>/dev/null) || fail "the README's extension example: $out"
    [[ "$out" == RC_SUCCESS && $(stat -c %s "$work/picture.raw") -eq $((40 * 30 * 3 * 2)) ]] ||
        fail "the README's extension example printed $out"
fi

echo "install: command, CMake and pkg-config consumers, module exports, gdk-pixbuf loader: ok"
