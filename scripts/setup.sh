#!/usr/bin/env bash
# Installs every Debian package the agent and its tests need. Idempotent:
# when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libjsoncpp-dev libssl-dev openssl libcrypto++-dev uuid-dev
  libvirt-dev libvirt-daemon-system libvirt-clients libvirt-daemon-driver-qemu
  qemu-system-x86 qemu-utils
  libhbaapi-dev
  fuse3 libfuse3-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  e2fsprogs iproute2 iputils-ping util-linux mount net-tools parted
  python3 python3-libvirt coreutils procps strace
  llvm ovmf debootstrap nftables swtpm swtpm-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Package scripts must not start services here; the run scripts start what they need.
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
