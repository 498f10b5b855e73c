#!/usr/bin/env bash
# Puts the stand-in engine image made by make-image.sh into a registry
# exactly as built, through the registry's HTTP API (a `docker push` would
# recompress the layer and change its digest), under the repository the
# engine image reference names.
#   push-image.sh DIR HOST:PORT
# Many test processes push at once against a fresh registry: they take turns,
# and what is there already is not written again, so that once the first
# push is done the registry's copy never changes under a pull.
set -euo pipefail
dir=$1
registry=$2
repo=library/docker
base="http://$registry/v2/$repo"
exec 9>/tmp/vorn-test-push-image.lock
flock 9

put_blob() {
  local file=$1 digest
  digest="sha256:$(sha256sum "$file" | cut -d' ' -f1)"
  if curl -fsS -o /dev/null -I "$base/blobs/$digest" 2>/dev/null; then return 0; fi
  local location
  location=$(curl -fsS -D - -o /dev/null -X POST "$base/blobs/uploads/" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  [ -n "$location" ] || { echo "push-image.sh: no upload location from $registry" >&2; exit 1; }
  case "$location" in http*) ;; *) location="http://$registry$location" ;; esac
  case "$location" in *\?*) location="$location&digest=$digest" ;; *) location="$location?digest=$digest" ;; esac
  curl -fsS -o /dev/null -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$file" "$location"
}

put_blob "$dir/layer.tar.gz"
put_blob "$dir/config.json"
manifest_digest="sha256:$(sha256sum "$dir/manifest.json" | cut -d' ' -f1)"
curl -fsS -o /dev/null -I -H 'Accept: application/vnd.oci.image.manifest.v1+json' \
  "$base/manifests/$manifest_digest" 2>/dev/null ||
curl -fsS -o /dev/null -X PUT -H 'Content-Type: application/vnd.oci.image.manifest.v1+json' \
  --data-binary "@$dir/manifest.json" "$base/manifests/$manifest_digest"
echo "$registry/$repo@$manifest_digest"
