# Shared by scripts/run and scripts/test: install what is missing, then build.
# shellcheck shell=bash

MAILVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# install_missing PKG... : apt-get installs only the packages not installed yet.
install_missing() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(g++ cmake ninja-build qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-l10n-tools qt6-translations-l10n qtkeychain-qt6-dev libgl-dev libgmime-3.0-dev libgsasl-dev pkg-config fonts-liberation fonts-dejavu-core)
# What scripts/package needs besides BUILD_PACKAGES to build the Debian package
# (debian/control's Build-Depends) and check it (lintian, appstreamcli, man).
PACKAGE_TOOLS=(debhelper dh-cmake dpkg-dev fakeroot qt6-l10n-tools lintian appstream desktop-file-utils man-db)

# build_tree DIR BUILD_TYPE [cmake options...]
build_tree() {
  local dir=$1 type=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$MAILVANE_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@"
  else
    cmake "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  fi
  cmake --build "$dir" --parallel "$(nproc)"
}
