#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and running Quillon needs.
# Does nothing (and asks no registry) when all of them are already there.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    clang clang-format clang-tidy libclang-rt-14-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libspdlog-dev libfmt-dev
    zlib1g-dev gzip python3 logrotate
    rsyslog systemd libsystemd-dev faketime tzdata
    libgnutls28-dev libunistring-dev gnutls-bin rsyslog-gnutls rsyslog-relp
    qt6-base-dev xvfb xauth fonts-dejavu-core
    debhelper dpkg-dev fakeroot lintian doxygen libfmt-dev
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
