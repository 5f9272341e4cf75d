#!/usr/bin/env bash
# Installs the Debian packages of the given lists that are missing:
#   product  scripts/debian-packages.txt       (build and run the programs)
#   test     scripts/debian-packages-test.txt  (everything the tests add)
# Usage: scripts/install-deps.sh [product] [test]   (no list: product)
# Runs apt-get as root, or through sudo.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- product
files=()
for list in "$@"; do
  case "$list" in
    product) files+=("$here/debian-packages.txt") ;;
    test) files+=("$here/debian-packages-test.txt") ;;
    *) echo "install-deps.sh: unknown list '$list' (product or test)" >&2; exit 2 ;;
  esac
done
mapfile -t wanted < <(cat "${files[@]}" | sed 's/#.*//; s/^[[:space:]]*//; s/[[:space:]]*$//' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
