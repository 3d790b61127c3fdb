#!/usr/bin/env bash
# Installs what the echo-cancellation bench and survey need besides the
# project's own packages (scripts/install_deps.sh): espeak-ng, Festival and
# its voices and sox make their speech; the Asterisk sound sets give recorded
# human speech (two speakers) and recorded music; the Speex DSP echo
# canceller is the peer. Bench-only: the library links none.
# Usage: perf/echo/install_bench_deps.sh
set -euo pipefail

packages=(espeak-ng sox libspeexdsp-dev festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts
  asterisk-core-sounds-en-wav asterisk-core-sounds-fr-wav asterisk-moh-opsound-wav alsa-utils)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "echo bench: missing packages (${missing[*]}); install them as root with:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "echo bench: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
