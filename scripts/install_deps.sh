#!/usr/bin/env bash
# Installs the Debian packages keltra needs to build, test and benchmark,
# if any is missing. Usage: scripts/install_deps.sh
# KELTRA_OPENBLAS_VARIANT=openmp adds Debian's OpenMP build of OpenBLAS
# (serial and pthread are always installed).
set -euo pipefail

packages=(
  python3 python3-numpy python3-scipy python3-pytest python3-cffi
  python3-setuptools python3-wheel python3-pip
  cmake make g++ pkg-config binutils
  libopenblas64-serial-dev libopenblas64-pthread-dev
  libfftw3-dev libkissfft-dev
  libgtest-dev libbenchmark-dev
  hyperfine
  libzita-convolver-dev python3-matplotlib
  libsndfile1-dev libsoxr-dev dpkg-dev file
  python3-dask python3-distributed
  python3-sphinx python3-breathe doxygen python3-numpydoc furo python3-myst-parser
  patchelf python3-venv
)
case ${KELTRA_OPENBLAS_VARIANT:-serial} in
  serial | pthread) ;;
  openmp) packages+=(libopenblas64-openmp-dev) ;;
  *)
    echo "keltra: KELTRA_OPENBLAS_VARIANT is '$KELTRA_OPENBLAS_VARIANT'; it must be serial, pthread or openmp" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "keltra: missing packages (${missing[*]}) and no apt-get to install them; install them by hand" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "keltra: missing packages (${missing[*]}); run as root, or install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "keltra: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
