#!/usr/bin/env bash
# Puts the LAMMPS source headers that a pair style needs beyond Debian's
# liblammps-dev (neigh_request.h and the bundled fmt library that utils.h
# includes) into <dir>/include, taken from the Debian
# source package of the installed LAMMPS version. The source download is
# kept in <dir>, so a second run neither downloads nor unpacks anything.
# Needs the deb-src entry that tools/bootstrap.sh adds.
# Usage: tools/lammps_client_headers.sh <dir>
set -euo pipefail
dir=$1
headers=(neigh_request.h fmt/format.h fmt/core.h)
mkdir -p "$dir/include"
have_all=1
for h in "${headers[@]}"; do [ -f "$dir/include/$h" ] || have_all=0; done
if ((have_all)); then touch "$dir/include/${headers[0]}"; exit 0; fi

version=$(dpkg-query -W -f='${source:Version}' liblammps-dev)
cd "$dir"
archive=$(ls ./*.orig.tar.* 2>/dev/null | head -n1 || true)
if [ -z "$archive" ]; then
  echo "lammps_client_headers: downloading the lammps $version source package"
  apt-get -o DPkg::Lock::Timeout=900 source --download-only "lammps=$version" >/dev/null
  archive=$(ls ./*.orig.tar.* | head -n1)
fi
patterns=("*/src/neigh_request.h" "*/src/fmt/*")
tar -xf "$archive" --wildcards --strip-components=2 -C include "${patterns[@]}"
for h in "${headers[@]}"; do [ -f "include/$h" ] || { echo "lammps_client_headers: $h not in $archive" >&2; exit 1; }; done
