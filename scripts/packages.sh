# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Sourced by the scripts: ensure_packages PKG... installs those Debian packages that are missing; build_jobs and
# test_jobs print how many jobs a build and a test run take: CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL where
# they are set, else one per CPU; show_progress, at the end of a build's pipe, shows only its progress lines.

ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing missing packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_jobs() {
  echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
}

test_jobs() {
  echo "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
}

show_progress() {
  grep --line-buffered -E '^\[ *[0-9]+%\] Built target' || true
}
