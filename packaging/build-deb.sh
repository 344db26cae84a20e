#!/usr/bin/env bash
# Builds the Debian source package and the binary package with
# dpkg-buildpackage (-S, then -b) in a scratch copy of the source tree
# (dpkg-buildpackage writes its products next to the tree it builds) and
# copies the .dsc, its tarball and the .deb into OUT_DIR.
#   packaging/build-deb.sh OUT_DIR [VERSION]
# VERSION, when given, is put on top of debian/changelog in the copy (the
# systemd test builds an upgrade this way). SORVANE_MAINTAINER, when set,
# becomes the package's Maintainer field (see debian/rules).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:?usage: packaging/build-deb.sh OUT_DIR [VERSION]}
version=${2:-}
for tool in dpkg-buildpackage dh; do
  command -v $tool >/dev/null || { echo "build-deb: needs $tool (apt-get install dpkg-dev debhelper)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/sorvanekit"
# The files of the checkout as they stand (committed or not), without the
# build directories and what git ignores.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done | tar --null -T - -cf - | tar -C "$scratch/sorvanekit" -xf -
else
  tar --exclude=./build --exclude='./build-*' -cf - . | tar -C "$scratch/sorvanekit" -xf -
fi

if [ -n "$version" ]; then
  entry=$(printf 'sorvanekit (%s) unstable; urgency=medium\n\n  * Rebuilt as version %s.\n\n -- %s  %s\n\n' \
    "$version" "$version" "sorvanekit developers <sorvanekit@example.org>" "$(date -R)")
  printf '%s\n' "$entry" | cat - debian/changelog >"$scratch/sorvanekit/debian/changelog"
fi

for kind in -S -b; do
  if ! (cd "$scratch/sorvanekit" && dpkg-buildpackage -us -uc $kind >"$scratch/build.log" 2>&1); then
    cat "$scratch/build.log" >&2
    echo "build-deb: dpkg-buildpackage $kind failed" >&2
    exit 1
  fi
done
mkdir -p "$out"
cp "$scratch"/sorvanekit_*.deb "$scratch"/sorvanekit_*.dsc "$scratch"/sorvanekit_*.tar.* "$out"/
for f in "$scratch"/sorvanekit_*.deb "$scratch"/sorvanekit_*.dsc "$scratch"/sorvanekit_*.tar.*; do basename "$f"; done
