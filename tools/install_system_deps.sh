#!/usr/bin/env bash
# Installs the Debian packages that are missing; silent when all are present.
#   tools/install_system_deps.sh demo   what `make demo` and `pip install .` need
#   tools/install_system_deps.sh [all]  the above, plus the tests, simulator,
#                                       benchmarks and `make check`
set -eu

# The extension: a C++20 compiler, CMake, and xxHash's header.
demo_packages=(g++ make cmake libxxhash-dev)
rest_packages=(pkg-config libgtest-dev libgmock-dev libbenchmark-dev
               # the simulator: gzip traces, and the offline bound's reference solver
               zlib1g-dev liblemon-dev
               # the shared tier's tests and benchmark start a Redis server of their own
               redis-server
               # make check: valgrind, and Clang 14 with its sanitizer and libFuzzer runtimes
               valgrind clang libclang-rt-14-dev
               # make check-format
               clang-format)

case "${1:-all}" in
    demo) packages=("${demo_packages[@]}") ;;
    all) packages=("${demo_packages[@]}" "${rest_packages[@]}") ;;
    *) echo "usage: $0 [demo|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing Debian packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "error: need root or sudo to install ${missing[*]}" >&2; exit 1; }
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
