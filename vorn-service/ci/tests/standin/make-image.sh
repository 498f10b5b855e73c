#!/usr/bin/env bash
# Builds the test-only stand-in engine image into OUT: its one layer
# (layer.tar.gz), its configuration (config.json) and its manifest
# (manifest.json), byte for byte the same on every run with the same host
# programs, so that the build can pin their digests.
#   make-image.sh OUT
# The layer holds busybox's applets, tini as docker-init, a static bash and
# the stand-in inner daemon; its configuration declares the data-root volume
# as the real engine image does.
set -euo pipefail
out=$1
busybox=${VORN_STANDIN_BUSYBOX:-/bin/busybox}
tini=${VORN_STANDIN_TINI:-/usr/bin/tini-static}
bash_static=${VORN_STANDIN_BASH:-/bin/bash-static}
here=$(cd "$(dirname "$0")" && pwd)
for f in "$busybox" "$tini" "$bash_static"; do
  [ -x "$f" ] || { echo "make-image.sh: $f is missing (apt-get install busybox-static tini bash-static)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"/{bin,etc,tmp,run,certs,usr/local/bin,var/lib/docker}
cp "$busybox" "$root/bin/busybox"
for applet in sh mkdir cp mv rm find tar cat df du uname sha256sum sleep true false echo ls env id ps kill \
  printf head tail wc grep sed touch date wget chmod ln mktemp xargs; do
  ln -s busybox "$root/bin/$applet"
done
cp "$tini" "$root/usr/local/bin/docker-init"
cp "$bash_static" "$root/bin/bash"
cp "$here/dockerd" "$root/usr/local/bin/dockerd"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0755 {} +
chmod 0644 "$root/etc/passwd" "$root/etc/group"
chmod 1777 "$root/tmp"

mkdir -p "$out"
tar -C "$root" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu -cf "$work/layer.tar" .
gzip -n -9 -c "$work/layer.tar" >"$out/layer.tar.gz"
diff_id=$(sha256sum "$work/layer.tar" | cut -d' ' -f1)
layer_digest=$(sha256sum "$out/layer.tar.gz" | cut -d' ' -f1)
layer_size=$(stat -c %s "$out/layer.tar.gz")

printf '%s' '{"architecture":"amd64","config":{"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin","DOCKER_TLS_CERTDIR=/certs"],"Entrypoint":["dockerd"],"Volumes":{"/var/lib/docker":{}},"WorkingDir":"/"},"created":"2026-01-01T00:00:00Z","history":[{"created":"2026-01-01T00:00:00Z","created_by":"vorn stand-in engine image"}],"os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:'"$diff_id"'"]}}' >"$out/config.json"
config_digest=$(sha256sum "$out/config.json" | cut -d' ' -f1)
config_size=$(stat -c %s "$out/config.json")
printf '%s' '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:'"$config_digest"'","size":'"$config_size"'},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:'"$layer_digest"'","size":'"$layer_size"'}],"annotations":{"org.opencontainers.image.version":"stand-in"}}' >"$out/manifest.json"
