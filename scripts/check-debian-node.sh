#!/usr/bin/env bash
# Checks the set-up, the page's tests and the release build of the agent on a
# fresh clone with Debian 12's own Node.js 18 first on PATH, as a fresh Debian
# 12 machine has it, without replacing this machine's Node.js: Debian's nodejs
# and libnode108 are unpacked into a temporary folder, and the node-* packages
# they load from /usr/share/nodejs are laid over /usr/share in a private mount
# namespace. Needs root (for the mount namespace) and Debian 12's apt sources.
#   scripts/check-debian-node.sh [SOURCE_REPO]   (default: this checkout)
set -euo pipefail
src=$(cd "${1:-$(dirname "$0")/..}" && pwd)
if [ "${CHECK_DEBIAN_NODE_INSIDE:-}" != 1 ]; then
    root=$(mktemp -d /tmp/debian-node-XXXXXX)
    trap 'rm -rf "$root"' EXIT
    version=$(apt-cache madison nodejs | awk -F'|' '/debian/ && $2 ~ /^ *18\./ {gsub(/ /, "", $2); print $2; exit}')
    [ -n "$version" ] || { echo "no Debian nodejs 18 in the apt sources" >&2; exit 1; }
    mkdir "$root/debs" "$root/fs"
    (cd "$root/debs" && apt-get download -q "nodejs=$version" "libnode108=$version" \
        node-acorn node-cjs-module-lexer node-undici)
    for deb in "$root"/debs/*.deb; do dpkg-deb -x "$deb" "$root/fs"; done
    git clone -q "$src" "$root/clone"
    env CHECK_DEBIAN_NODE_INSIDE=1 CHECK_ROOT="$root" unshare -m --propagation private "$0" "$src"
    exit 0
fi

root=$CHECK_ROOT
mount -t overlay overlay -o "lowerdir=$root/fs/usr/share:/usr/share" /usr/share
export PATH="$root/fs/usr/bin:$PATH" LD_LIBRARY_PATH="$root/fs/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
echo "node on PATH: $(command -v node) $(node --version)"
cd "$root/clone"
scripts/setup.sh
scripts/with-node.sh node --version
(cd ui && ../scripts/with-node.sh npx vitest run)
cmake --preset release
cmake --build --preset release --target quorvel-desktop
test -x build/release/quorvel-desktop
echo "setup, page tests and release build passed with $(node --version) first on PATH"
