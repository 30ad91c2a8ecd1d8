#!/usr/bin/env bash
# Builds the Debian packages from the working tree (dpkg-buildpackage -us -uc -b, in a copy),
# checks them with lintian (no error allowed; the warnings are printed), installs them, builds
# the README's example against the installed packages with find_package and with pkg-config,
# runs it, and removes the packages again.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
installed=()
cleanup() {
    if [ ${#installed[@]} -gt 0 ]; then
        "${sudo_cmd[@]}" dpkg --purge "${installed[@]}" >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The changelog names the version of quillon/version.h.
version=$(awk '/define QUILLON_VERSION_(MAJOR|MINOR|PATCH) / {printf "%s%s", sep, $3; sep="."}' \
    "$root/quillon/version.h")
changelog=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
[ "$changelog" = "$version" ] ||
    { echo "debian: changelog has $changelog, quillon/version.h $version"; exit 1; }
major_minor=${version%.*}

# The tracked files as they are now (and new ones not ignored), without builds.
src="$work/quillon-$version"
mkdir "$src"
(cd "$root" && git ls-files -z -co --exclude-standard | xargs -0 cp --parents -t "$src")
(cd "$src" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
    { tail -n 50 "$work/build.log"; echo "debian: dpkg-buildpackage failed"; exit 1; }
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
lib="$work/libquillon${major_minor}_${version}_${arch}.deb"
dev="$work/libquillon-dev_${version}_${arch}.deb"
[ -f "$lib" ] && [ -f "$dev" ] || { echo "debian: packages missing:"; ls "$work"; exit 1; }

# Only the library, its headers and package files: no sample, no tests.
for deb in "$lib" "$dev"; do
    dpkg-deb -c "$deb" >"$work/contents.txt"
    # quillon/testing/ is public (the in-memory appender for users' tests); the repository's
    # own tests, sample, benchmarks and internal headers are not.
    if grep -E '(sample|/tests?|bench|internal)(/|_|\.|$)|/test_' "$work/contents.txt"; then
        echo "debian: $(basename "$deb") holds more than the library"; exit 1
    fi
done
# The CMake package is the shared library's, with no link to the static one's dependencies.
dpkg-deb -x "$dev" "$work/dev"
if grep -rq 'libquillon\.a\|QUILLON_LIBSYSTEMD' "$work"/dev/usr/lib/*/cmake/quillon/quillonTargets*.cmake; then
    echo "debian: the CMake package describes the static library"; exit 1
fi
# The package is named after the SONAME.
dpkg-deb -x "$lib" "$work/lib"
soname=$(objdump -p "$work"/lib/usr/lib/*/libquillon.so."$version" | awk '/SONAME/ {print $2}')
[ "$soname" = "libquillon.so.$major_minor" ] || { echo "debian: SONAME is '$soname'"; exit 1; }
echo "debian: built $(basename "$lib") (SONAME $soname) and $(basename "$dev")"

lintian --fail-on error --display-level '>=warning' "$lib" "$dev" | tee "$work/lintian.log" ||
    { echo "debian: lintian reports errors"; exit 1; }
echo "debian: lintian: no errors, $(grep -c '^W:' "$work/lintian.log" || true) warnings"

installed=(libquillon-dev "libquillon$major_minor")
"${sudo_cmd[@]}" dpkg -i "$lib" "$dev" >/dev/null

# find_package, from the system's own paths.
cmake -S "$here" -B "$work/cmake" -G Ninja -DWITH_JOURNALD=ON >/dev/null
cmake --build "$work/cmake" >/dev/null
(cd "$work" && "$work/cmake/consumer" "$work/cmake-logs" >/dev/null)
"$work/cmake/journald"
grep -q 'Service started \[MAIN\]' "$work"/cmake-logs/*MAIN* ||
    { echo "debian: find_package consumer wrote no rows"; exit 1; }
grep -q '7 requests served \[API\]' "$work"/cmake-logs/*API* ||
    { echo "debian: find_package consumer wrote no front-end rows"; exit 1; }
ldd "$work/cmake/consumer" >"$work/ldd.txt"
grep -Eq "libquillon.so.$major_minor => (/usr)?/lib/" "$work/ldd.txt" ||
    { echo "debian: find_package consumer does not use the packaged library"; exit 1; }
# pkg-config, shared and static.
# shellcheck disable=SC2046
g++ -std=c++20 "$here/main.cpp" -o "$work/pc" $(pkg-config --cflags --libs quillon)
(cd "$work" && "$work/pc" "$work/pc-logs" >/dev/null)
grep -q 'Service started \[MAIN\]' "$work"/pc-logs/*MAIN* ||
    { echo "debian: pkg-config consumer wrote no rows"; exit 1; }
grep -q '7 requests served \[API\]' "$work"/pc-logs/*API* ||
    { echo "debian: pkg-config consumer wrote no front-end rows"; exit 1; }
# The static library with the private dependencies that pkg-config --static lists.
# shellcheck disable=SC2046
g++ -std=c++20 "$here/main.cpp" -o "$work/pc-static" $(pkg-config --cflags quillon) \
    "$(pkg-config --variable=libdir quillon)/libquillon.a" $(pkg-config --static --libs quillon)
(cd "$work" && "$work/pc-static" "$work/pc-static-logs" >/dev/null)
grep -q 'Service started \[MAIN\]' "$work"/pc-static-logs/*MAIN* ||
    { echo "debian: static pkg-config consumer wrote no rows"; exit 1; }
grep -q '7 requests served \[API\]' "$work"/pc-static-logs/*API* ||
    { echo "debian: static pkg-config consumer wrote no front-end rows"; exit 1; }
echo "debian: the installed packages serve find_package and pkg-config"
