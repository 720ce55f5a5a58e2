#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what an agent author
# receives: every public header compiles alone with the installed headers as
# the only include path, the library carries its versioned SONAME, and the
# pkg-config file names the installed headers and library.
# Usage: check-install.sh BUILD_DIR CXX
set -euo pipefail
build=$1
cxx=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zxinstall.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
headers=$(find "$prefix/include/ZXVMInfo" -name '*.h' | sort)
[ -n "$headers" ] || { echo "no public headers installed"; exit 1; }
for h in $headers; do
  if ! printf '#include "%s"\n' "$(basename "$h")" |
       "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include/ZXVMInfo" -x c++ -; then
    echo "does not compile alone: $(basename "$h")"
    fail=1
  fi
done

lib=$(find "$prefix" -name 'libZXVMInfo.so' | head -n 1)
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != "libZXVMInfo.so.1" ]; then
  echo "SONAME [$soname], expected libZXVMInfo.so.1"
  fail=1
fi

pc=$(find "$prefix" -name 'ZXVMInfo.pc' | head -n 1)
got=
for f in $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs ZXVMInfo); do
  case $f in
    -I*|-L*) got="$got ${f:0:2}$(realpath -m "${f:2}")" ;;
    *) got="$got $f" ;;
  esac
done
for want in "-I$(realpath "$prefix/include/ZXVMInfo")" "-L$(realpath "$(dirname "$lib")")" -lZXVMInfo; do
  case "$got " in
    *" $want "*) ;;
    *) echo "pkg-config gives [$got], lacks $want"; fail=1 ;;
  esac
done
exit $fail
