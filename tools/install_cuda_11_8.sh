#!/usr/bin/env bash
# Installs the CUDA 11.8 toolkit that builds the GPU variant for compute
# capability 6.0 and 8.9: Debian bookworm's nvidia-cuda-toolkit (components
# contrib and non-free of the Debian mirror already configured) and g++-11,
# the newest host compiler that nvcc 11.8 accepts. Safe to run again; does only
# what is missing. Prints the toolkit's nvcc path as its last line.
# Usage: tools/install_cuda_11_8.sh
set -euo pipefail

nvcc=/usr/lib/nvidia-cuda-toolkit/bin/nvcc
packages=(nvidia-cuda-toolkit g++-11)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done

if ((${#missing[@]})); then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  apt_get() { DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=900 "$@"; }

  # contrib and non-free from the mirror that serves bookworm's main component.
  list=/etc/apt/sources.list.d/quorvel-cuda-toolkit.sources
  if [ ! -f "$list" ]; then
    mirror=$(sed -n 's/^URIs:[[:space:]]*\(.*debian\/\?\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
    if [ -z "$mirror" ]; then
      mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\)[[:space:]]\+bookworm[[:space:]].*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n1)
    fi
    mirror=${mirror:-http://deb.debian.org/debian}
    echo "install_cuda_11_8: adding bookworm contrib non-free of $mirror"
    printf '%s\n' "Types: deb" "URIs: $mirror" "Suites: bookworm bookworm-updates" \
      "Components: contrib non-free" \
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $sudo_cmd tee "$list" >/dev/null
  fi
  echo "install_cuda_11_8: installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[ -x "$nvcc" ] || { echo "install_cuda_11_8: $nvcc missing after the install" >&2; exit 1; }
version=$("$nvcc" --version | sed -n 's/.*release \([0-9.]*\).*/\1/p')
case "$version" in
  11.8) ;;
  *) echo "install_cuda_11_8: $nvcc is release '$version', not 11.8" >&2; exit 1 ;;
esac
echo "$nvcc"
