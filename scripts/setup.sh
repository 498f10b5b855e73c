#!/usr/bin/env bash
# Installs every Debian package that vorn's build, tests and program need.
# This is the one place the package list lives. Safe to run twice: apt-get
# installs only what is missing, and the index is refreshed once a day at most.
set -euo pipefail

packages=(
  # toolchain and build
  g++ lld cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libyaml-dev
  libsqlite3-dev sqlite3 libprotobuf-dev protobuf-compiler libssl-dev openssl
  libcurl4-openssl-dev librust-blake3-dev python3-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev python3-pytest b3sum util-linux
  # ACL entries on the files of the manifest search tests (setfacl)
  acl
  clang-19 libclang-rt-19-dev
  # a real Docker engine and the base of the local test image
  docker.io busybox-static
  # the stand-in engine image of the tests (docker-init and a static bash)
  tini bash-static
  # the loopback image registry of the tests (pinned pulls)
  docker-registry curl
  # the stand-in for a macOS guest of the tests: an sshd on a loopback port
  openssh-server openssh-client
  # the MCP SDK's own client and the browser driver of the tests (npm), and
  # the browser they drive
  nodejs chromium
  # benchmarks
  wrk nginx-light hyperfine docker-compose linux-perf
  # the program's start-order list (scripts/start-order.sh)
  valgrind
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The node packages the tests use, exactly as the lockfile pins them; npm ci
# runs again only when the lockfile changed since the last install.
node_packages() {
  cd "$(dirname "$0")/.."
  [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] && return 0
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
}

if [ ${#missing[@]} -eq 0 ]; then
  node_packages
  exit 0
fi

stamp=/var/lib/apt/periodic/vorn-update-stamp
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then
  as_root apt-get update -qq
  as_root mkdir -p "$(dirname "$stamp")" && as_root touch "$stamp"
fi
echo "vorn setup: installing ${missing[*]}" >&2
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
node_packages
