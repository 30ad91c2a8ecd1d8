#!/usr/bin/env bash
# Installs Quillon as the README says (cmake --install <build> --prefix <dir>), static and
# shared, moves the installed tree elsewhere (both package files must follow it), and builds
# the usage example against it with find_package and with pkg-config, with g++ and clang++;
# runs each program and checks the rows it wrote. The installed tree must hold the public
# headers only.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

check_rows() { # folder
    local files
    files=$(ls "$1")
    grep -q 'Service started \[MAIN\]' "$1"/*MAIN* || { echo "no MAIN row in $1: $files"; exit 1; }
    grep -q '42 items in cache \[CACHE\]' "$1"/*CACHE* || { echo "no CACHE row in $1: $files"; exit 1; }
    grep -q '7 requests served \[API\]' "$1"/*API* || { echo "no front-end row in $1: $files"; exit 1; }
}

for kind in static shared; do
    shared=OFF
    [ "$kind" = shared ] && shared=ON
    cmake -S "$root" -B "$work/build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_SHARED_LIBS=$shared -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_SAMPLE=OFF \
        -DQUILLON_BUILD_BENCH=OFF >/dev/null
    cmake --build "$work/build-$kind" >/dev/null
    cmake --install "$work/build-$kind" --prefix "$work/installed-$kind" >/dev/null
    # Relocated: nothing may point back at the folder it was installed to.
    prefix="$work/moved-$kind"
    mv "$work/installed-$kind" "$prefix"
    if grep -rIl "$work/installed-$kind" "$prefix"; then
        echo "the installed files name the folder they were installed to"; exit 1
    fi

    # Only public headers, each of which compiles on its own.
    if find "$prefix/include" -path '*internal*' | grep -q .; then
        echo "internal headers installed:"; find "$prefix/include" -path '*internal*'; exit 1
    fi
    for banned in Thread.h Sleep.h Event.h ThreadSafeQueueU.h; do
        if find "$prefix/include" -name "$banned" | grep -q .; then echo "$banned installed"; exit 1; fi
    done
    # Headers that moved keep their former path for one release.
    for header in quillon/core/JsonRow.h quillon/core/PatternRow.h quillon/platform/DateTime.h \
        quillon/platform/Encoding.h quillon/platform/Format.h; do
        [ -f "$prefix/include/$header" ] || { echo "former path $header not installed"; exit 1; }
    done
    for header in $(cd "$prefix/include" && find quillon -name '*.h'); do
        echo "#include \"$header\"" | g++ -std=c++20 -fsyntax-only -I"$here/poison" \
            -I"$prefix/include" -x c++ - || { echo "$header does not compile alone"; exit 1; }
    done
    [ -f "$prefix/share/doc/quillon/LICENSE" ] || { echo "LICENSE not installed"; exit 1; }
    libdir=$(dirname "$(find "$prefix" -name quillon.pc)")/..
    if [ "$kind" = shared ]; then
        soname=$(objdump -p "$libdir"/libquillon.so | awk '/SONAME/ {print $2}')
        # While the version is 0.x the SONAME carries major.minor.
        major=$(awk '/define QUILLON_VERSION_MAJOR/ {print $3}' "$root/quillon/version.h")
        minor=$(awk '/define QUILLON_VERSION_MINOR/ {print $3}' "$root/quillon/version.h")
        want=libquillon.so.$major
        [ "$major" = 0 ] && want=libquillon.so.$major.$minor
        [[ "$soname" == "$want" ]] || { echo "SONAME is '$soname', not '$want'"; exit 1; }
        exported=$(nm -D --defined-only -C "$libdir"/libquillon.so | grep -c ' [TWVBDR] ' || true)
        if nm -D --defined-only -C "$libdir"/libquillon.so | grep -q 'TLoggerThread\|TAppenderThread\|TThreadSafeQueue'; then
            echo "internals exported"; exit 1
        fi
        echo "consumer: $kind library $soname exports $exported symbols"
        # While 0.x, find_package takes the same minor version only.
        mkdir -p "$work/version"
        printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(v LANGUAGES CXX)' \
            'find_package(quillon ${WANT} REQUIRED)' >"$work/version/CMakeLists.txt"
        if [ "$major" = 0 ]; then
            for want in "0.$minor" "0.$((minor + 1))" "0.$((minor > 0 ? minor - 1 : minor + 2))"; do
                rm -rf "$work/version-build"
                found=yes
                cmake -S "$work/version" -B "$work/version-build" -DWANT="$want" \
                    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 || found=no
                expected=no
                [ "$want" = "0.$minor" ] && expected=yes
                [ "$found" = "$expected" ] ||
                    { echo "find_package(quillon $want): found=$found, expected $expected"; exit 1; }
            done
        fi
    fi

    # Each library once (or as often as the dependencies' own files list it: GnuTLS's name
    # gmp twice), and the paths inside the moved tree.
    pc_libs=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --libs quillon)
    # (a static library requires its dependencies outright, a shared one privately)
    pc_requires=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --print-requires --print-requires-private quillon |
        cut -d' ' -f1 | tr '\n' ' ')
    dep_libs=$(pkg-config --static --libs $pc_requires)
    for lib in $pc_libs; do
        [[ "$lib" == -l* ]] || continue
        n=$(tr ' ' '\n' <<<"$pc_libs" | grep -cx -- "$lib")
        n_deps=$(tr ' ' '\n' <<<"$dep_libs" | grep -cx -- "$lib" || true)
        [ "$n" = 1 ] || [ "$n" = "$n_deps" ] ||
            { echo "quillon.pc lists $lib $n times: $pc_libs"; exit 1; }
    done
    pc_cflags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags quillon)
    include_dir=$(tr ' ' '\n' <<<"$pc_cflags" | sed -n 's/^-I//p' | head -n 1)
    [ "$(realpath "$include_dir")" = "$(realpath "$prefix/include")" ] ||
        { echo "quillon.pc does not follow the moved tree: $pc_cflags"; exit 1; }

    for cxx in g++ clang++; do
        # find_package
        out="$work/cmake-$kind-$cxx"
        journald=OFF
        [ -f "$prefix/include/quillon/appenders/JournaldAppender.h" ] && journald=ON
        cmake -S "$here" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=$cxx \
            -DCMAKE_PREFIX_PATH="$prefix" -DWITH_JOURNALD=$journald >/dev/null
        cmake --build "$out" >/dev/null
        (cd "$work" && "$out/consumer" "$out/logs" >/dev/null)
        check_rows "$out/logs"
        if [ -f "$prefix/include/quillon/appenders/JournaldAppender.h" ]; then
            [ -x "$out/journald" ] || { echo "journald consumer not built"; exit 1; }
            "$out/journald" || { echo "journald consumer failed"; exit 1; }
        fi
        # pkg-config, exactly as the README gives it (no --static, whatever the library)
        exe="$work/pc-$kind-$cxx"
        # shellcheck disable=SC2046
        $cxx -std=c++20 -I"$here/poison" "$here/main.cpp" -o "$exe" \
            $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quillon) \
            -Wl,-rpath,"$libdir"
        (cd "$work" && "$exe" "$exe-logs" >/dev/null)
        check_rows "$exe-logs"
        if [ -f "$prefix/include/quillon/appenders/JournaldAppender.h" ]; then
            # shellcheck disable=SC2046
            $cxx -std=c++20 "$here/journald.cpp" -o "$exe-journald" \
                $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quillon) \
                -Wl,-rpath,"$libdir"
            "$exe-journald" || { echo "journald consumer failed"; exit 1; }
        fi
        echo "consumer: $kind, $cxx, find_package and pkg-config: rows written"
    done
done
