#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# missing. Package names that differ between Debian releases are chosen by
# what the release offers: clang's runtime (sanitizers, libFuzzer) comes in
# the package of the installed clang's version.
set -euo pipefail
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=0

# install_missing PACKAGE...
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ $updated -eq 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing g++ cmake ninja-build pkg-config python3 \
  libboost-dev libarchive-dev uuid-dev libxerces-c-dev nlohmann-json3-dev \
  libcurl4-openssl-dev libsodium-dev libgtest-dev libgmock-dev clang \
  zlib1g-dev qemu-utils

# The runtime of the installed clang: libclang-rt-<N>-dev where the release
# has it (Debian 12 and later), else libclang-common-<N>-dev, which holds it
# in earlier releases.
version=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
# offered PACKAGE: true when the package lists know a candidate for it.
offered() {
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -qv '(none)'
}
runtime=
for attempt in 1 2; do
  for candidate in "libclang-rt-$version-dev" "libclang-common-$version-dev"; do
    if offered "$candidate"; then
      runtime=$candidate
      break 2
    fi
  done
  # Package lists never fetched on this machine: fetch them once.
  [ $updated -eq 1 ] && break
  $SUDO apt-get update -qq
  updated=1
done
if [ -z "$runtime" ]; then
  echo "install-deps: no runtime package of clang $version in this release" >&2
  exit 1
fi
install_missing "$runtime"
