#!/usr/bin/env bash
# Builds the test-only stand-in engine image into OUT: its one layer
# (layer.tar.gz), its configuration (config.json) and its manifest
# (manifest.json), byte for byte the same on every run with the same host
# programs, so that the build can pin their digests.
#   make-image.sh OUT
# The layer holds busybox's applets, tini as docker-init, a static bash (also
# as sh), the stand-ins of the inner daemon and of the programs the engine
# preparation runs (docker, wget, curl, uname; see inner/), the fixtures they
# serve:
# the stand-in act archive, the PowerShell and GitHub CLI archives and the
# inspections of the stand-in runner image. Its configuration declares the
# data-root volume as the real engine image does.
# OUT also receives the stand-in runner image's documents
# (runner-manifest.json, runner-config.json), the fake act with its workflow
# reader (act/) and standin-pins.txt, the KEY=VALUE pins of every stand-in
# artefact, for the test-only pins target.
set -euo pipefail
out=$1
busybox=${VORN_STANDIN_BUSYBOX:-/bin/busybox}
tini=${VORN_STANDIN_TINI:-/usr/bin/tini-static}
bash_static=${VORN_STANDIN_BASH:-/bin/bash-static}
cxx=${CXX:-g++}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../.." && pwd)
for f in "$busybox" "$tini" "$bash_static"; do
  [ -x "$f" ] || { echo "make-image.sh: $f is missing (apt-get install busybox-static tini bash-static)" >&2; exit 1; }
done
[ -f /usr/lib/x86_64-linux-gnu/libyaml.a ] || { echo "make-image.sh: the static libyaml is missing (apt-get install libyaml-dev)" >&2; exit 1; }

# The pinned download locations the stand-in wget and curl serve: the
# stand-in pins' download hosts and the release paths every build uses.
act_host=https://github.com
tools_host=https://github.com
act_url=$act_host/brannoc/quor/releases/download/v0.2.89-quor.2/act_Linux_x86_64.tar.gz
pwsh_url=$tools_host/PowerShell/PowerShell/releases/download/v7.6.6/powershell-7.6.6-linux-x64.tar.gz
gh_url=$tools_host/cli/cli/releases/download/v2.102.0/gh_2.102.0_linux_amd64.tar.gz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$out/act"
sha() { sha256sum "$1" | cut -d' ' -f1; }
# A deterministic gzip'd tar of DIR's entries (or of the named members).
pack() {
  local dir=$1 dest=$2
  shift 2
  [ $# -gt 0 ] || set -- .
  tar -C "$dir" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu -cf "$work/pack.tar" "$@"
  gzip -n -9 -c "$work/pack.tar" >"$dest"
}

# The workflow reader of the fake act: static, so that it runs in busybox.
# Compiled again only when its sources or the compiler change.
reader_src=("$here/act/workflow-steps.cpp" "$top/vorn-core/src/yaml_value.cpp" "$top/vorn-core/include/vorn_core/yaml_value.hpp")
stamp=$( { cat "${reader_src[@]}"; "$cxx" --version; } | sha256sum | cut -d' ' -f1)
if [ "$(cat "$out/act/.reader-stamp" 2>/dev/null)" != "$stamp" ] || [ ! -x "$out/act/vorn-standin-workflow" ]; then
  "$cxx" -std=c++23 -O1 -Wall -Wextra -Werror -static -DFMT_HEADER_ONLY -I"$top/vorn-core/include" \
    "$here/act/workflow-steps.cpp" "$top/vorn-core/src/yaml_value.cpp" -lyaml -o "$out/act/vorn-standin-workflow.new"
  mv "$out/act/vorn-standin-workflow.new" "$out/act/vorn-standin-workflow"
  echo "$stamp" >"$out/act/.reader-stamp"
fi

# The stand-in runner image: one small layer, its configuration and its
# manifest; never pulled for real (the inner docker stands in for that), so
# only the documents and the digests matter.
runner_path="/opt/acttoolcache/node/24.19.0/x64/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:/usr/local/games:/snap/bin"
mkdir -p "$work/runner/etc"
echo "vorn stand-in runner image" >"$work/runner/etc/vorn-standin-runner"
tar -C "$work/runner" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu -cf "$work/runner.tar" .
gzip -n -9 -c "$work/runner.tar" >"$work/runner.tar.gz"
runner_diff="sha256:$(sha "$work/runner.tar")"
printf '%s' '{"architecture":"amd64","config":{"Env":["PATH='"$runner_path"'","ImageOS=ubuntu24"],"Cmd":["bash"],"User":"","WorkingDir":""},"created":"2026-01-01T00:00:00Z","os":"linux","rootfs":{"type":"layers","diff_ids":["'"$runner_diff"'"]}}' >"$out/runner-config.json"
runner_config_digest="sha256:$(sha "$out/runner-config.json")"
printf '%s' '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":'"$(stat -c %s "$out/runner-config.json")"',"digest":"'"$runner_config_digest"'"},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":'"$(stat -c %s "$work/runner.tar.gz")"',"digest":"sha256:'"$(sha "$work/runner.tar.gz")"'"}]}' >"$out/runner-manifest.json"
runner_manifest_digest="sha256:$(sha "$out/runner-manifest.json")"
runner_tag="vorn/act-runner:${runner_manifest_digest:7:12}"

# The fake act, its runner tag filled in, packed as the release archive.
mkdir -p "$work/act"
sed "s|@RUNNER_TAG@|$runner_tag|g" "$here/act/act" >"$work/act/act"
chmod 0755 "$work/act/act"
cp "$work/act/act" "$out/act/act"
pack "$work/act" "$work/act_Linux_x86_64.tar.gz" act

# The runner tools: a pwsh and a gh that print their versions.
mkdir -p "$work/pwsh" "$work/gh/gh_2.102.0_linux_amd64/bin"
printf '#!/bin/sh\necho "PowerShell 7.6.6"\n' >"$work/pwsh/pwsh"
printf '#!/bin/sh\necho "gh version 2.102.0 (2026-01-01)"\n' >"$work/gh/gh_2.102.0_linux_amd64/bin/gh"
chmod 0644 "$work/pwsh/pwsh"  # the installer makes it executable
chmod 0755 "$work/gh/gh_2.102.0_linux_amd64/bin/gh"
pack "$work/pwsh" "$work/powershell-7.6.6-linux-x64.tar.gz"
pack "$work/gh" "$work/gh_2.102.0_linux_amd64.tar.gz" gh_2.102.0_linux_amd64

root="$work/root"
share="$root/usr/local/share/vorn-standin"
mkdir -p "$root"/{bin,etc,tmp,run,certs,opt,usr/local/bin,usr/local/lib/vorn-standin,var/lib/docker} "$share"
cp "$busybox" "$root/bin/busybox"
for applet in mkdir cp mv rm find tar cat df du uname sha256sum sleep true false echo ls env id ps kill \
  printf head tail wc grep sed touch date chmod ln mktemp xargs yes tr sort cut dirname basename readlink \
  stat tee gzip gunzip; do
  ln -s busybox "$root/bin/$applet"
done
cp "$tini" "$root/usr/local/bin/docker-init"
cp "$bash_static" "$root/bin/bash"
# The shell is bash, in its POSIX mode: busybox's shell runs its own applets
# (wget, uname) ahead of PATH, which would bypass the stand-ins below. The
# tools the scripts call (tar, sha256sum, cp, mv, df, du...) stay busybox's.
ln -s bash "$root/bin/sh"
cp "$here/dockerd" "$root/usr/local/bin/dockerd"
sed "s|@RUNNER_DIGEST@|$runner_manifest_digest|g" "$here/inner/docker" >"$root/usr/local/bin/docker"
cp "$here/inner/fetch" "$root/usr/local/bin/wget"
cp "$here/inner/fetch" "$root/usr/local/bin/curl"
cp "$here/inner/uname" "$root/usr/local/bin/uname"
cp "$here/inner/switches.sh" "$root/usr/local/lib/vorn-standin/switches.sh"
cp "$out/act/vorn-standin-workflow" "$root/usr/local/bin/vorn-standin-workflow"
# The runner containers' tool cache is the inner volume's data.
ln -s /var/lib/docker/volumes/act-toolcache/_data "$root/opt/hostedtoolcache"
cp "$work/act_Linux_x86_64.tar.gz" "$work/powershell-7.6.6-linux-x64.tar.gz" "$work/gh_2.102.0_linux_amd64.tar.gz" "$share/"
printf 'act %s act_Linux_x86_64.tar.gz\npwsh %s powershell-7.6.6-linux-x64.tar.gz\ngh %s gh_2.102.0_linux_amd64.tar.gz\n' \
  "$act_url" "$pwsh_url" "$gh_url" >"$share/urls"
inspect() {  # Cmd of the inspected image
  printf '{"Id":"%s","RepoTags":["%s"],"RepoDigests":[],"Descriptor":{"mediaType":"application/vnd.docker.distribution.manifest.v2+json","digest":"%s","size":%s},"Architecture":"amd64","Os":"linux","Config":{"Env":["PATH=%s","ImageOS=ubuntu24"],"Cmd":["%s"],"Entrypoint":null,"User":"","WorkingDir":"","Volumes":null},"RootFS":{"Type":"layers","Layers":["%s"]}}' \
    "$runner_config_digest" "$runner_tag" "$runner_manifest_digest" "$(stat -c %s "$out/runner-manifest.json")" \
    "$runner_path" "$1" "$runner_diff"
}
echo "[$(inspect bash)]" >"$share/runner-inspect.json"
echo "[$(inspect sh)]" >"$share/runner-inspect-wrong.json"
echo "[$(inspect bash),$(inspect bash)]" >"$share/runner-inspect-two.json"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0755 {} +
chmod 0644 "$root/etc/passwd" "$root/etc/group" "$root/usr/local/lib/vorn-standin/switches.sh" "$share"/*
chmod 1777 "$root/tmp"

tar -C "$root" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu -cf "$work/layer.tar" .
gzip -n -9 -c "$work/layer.tar" >"$out/layer.tar.gz"
diff_id=$(sha "$work/layer.tar")
layer_digest=$(sha "$out/layer.tar.gz")
layer_size=$(stat -c %s "$out/layer.tar.gz")

printf '%s' '{"architecture":"amd64","config":{"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin","DOCKER_TLS_CERTDIR=/certs"],"Entrypoint":["dockerd"],"Volumes":{"/var/lib/docker":{}},"WorkingDir":"/"},"created":"2026-01-01T00:00:00Z","history":[{"created":"2026-01-01T00:00:00Z","created_by":"vorn stand-in engine image"}],"os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:'"$diff_id"'"]}}' >"$out/config.json"
config_digest=$(sha "$out/config.json")
config_size=$(stat -c %s "$out/config.json")
printf '%s' '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:'"$config_digest"'","size":'"$config_size"'},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"sha256:'"$layer_digest"'","size":'"$layer_size"'}],"annotations":{"org.opencontainers.image.version":"stand-in"}}' >"$out/manifest.json"

cat >"$out/standin-pins.txt" <<PINS
runner_manifest=$out/runner-manifest.json
runner_config=$out/runner-config.json
runner_manifest_digest=$runner_manifest_digest
runner_config_digest=$runner_config_digest
runner_tag=$runner_tag
act_download_host=$act_host
act_archive_sha256=$(sha "$work/act_Linux_x86_64.tar.gz")
act_program_sha256=$(sha "$work/act/act")
tools_download_host=$tools_host
pwsh_sha256=$(sha "$work/powershell-7.6.6-linux-x64.tar.gz")
gh_sha256=$(sha "$work/gh_2.102.0_linux_amd64.tar.gz")
PINS
