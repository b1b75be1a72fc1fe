#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the ChimeraTK framework that the servers run on and installs it into PREFIX:
#   bash scripts/framework.sh PREFIX [all | framework | opcua | epics | tango]
# framework is ApplicationCore 04.08.00 with the ChimeraTK libraries beneath it; opcua, epics and tango are the
# framework and that control system's adapter; all (the default) is the framework and all three adapters. Then:
#   cmake -S . -B build -DTESSAVO_FRAMEWORK=system -DCMAKE_PREFIX_PATH=PREFIX
#
# Each component is cloned from its public repository on GitHub at its release tag, and its commit id must be the one
# pinned below, else the build stops. Submodules come at the commits their parents pin. The project's own patches in
# framework/patches/ are applied (framework/README.md says why each is needed). Where no git host can be reached, git's
# URL rewriting points https://github.com/ at a mirror (see framework/README.md); the script always clones from GitHub.
#
# Four stages, each with a stamp file in PREFIX: the framework, the OPC UA adapter on open62541, the Tango adapter on
# Debian's cppTango, and the EPICS stage: EPICS base in PREFIX/epics-base with the modules autosave, calc, iocStats and
# caPutLog, and the EPICS IOC adapter. A stage is skipped when PREFIX holds the stamp of exactly its pinned sources,
# patches and recipe; a rebuilt framework rebuilds the adapters. The stages take about 36, 3, 1 and 10 CPU-minutes:
# all four 11 minutes with 6 jobs, about 30 on 2 cores. Jobs: CMAKE_BUILD_PARALLEL_LEVEL where set, else one per 3.5
# GB of free memory (some DeviceAccess sources need 4.5 GB to compile), at most one per CPU. Logs are in
# PREFIX/build-logs. Installs the Debian packages that the stages to be built need, through sudo when not root.
# PREFIX is not relocatable: the CMake, pkg-config and EPICS files hold its absolute path.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
. "$project/scripts/packages.sh"

usage="usage: bash scripts/framework.sh PREFIX [all | framework | opcua | epics | tango]"
[ $# -ge 1 ] && [ $# -le 2 ] && [ -n "$1" ] || { echo "$usage" >&2; exit 2; }
case ${2:-all} in
all) stages=(framework opcua tango epics) ;;
framework) stages=(framework) ;;
opcua | epics | tango) stages=(framework "$2") ;;
*) echo "$usage" >&2; exit 2 ;;
esac
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
patches=$project/framework/patches
# fetch's exit status for a clone of another commit. Its message goes to the file behind userErrors (opened below),
# which component shows under its progress line.
wrongCommit=3

# Component, its repository on GitHub, its release tag (- for a commit fetched by its id) and its commit.
declare -A pins=(
  [cppext]="ChimeraTK/cppext 01.07.01 84b5f4822e57a970b8671ef2ebd9cff2309b7d17"
  [exprtk-interface]="ChimeraTK/exprtk-interface 01.05.00 bdc10fe41cdee18a88fad303becef673b5072cd9"
  [DeviceAccess]="ChimeraTK/DeviceAccess 03.28.00 a0521c7daa3fcdc0051b74e86436825ca2e05000"
  [ControlSystemAdapter]="ChimeraTK/ControlSystemAdapter 02.13.03 622fe75b2d3b477b3d6df2fbec5a59e4b3aef235"
  [ApplicationCore]="ChimeraTK/ApplicationCore 04.08.00 beb56385da4c32db304b12641f60ee323df4069c"
  [open62541]="open62541/open62541 v1.5.7 d1173ccc31560ffc60c29e24ce8adb19f8c3c686"
  [mdnsd]="troglobit/mdnsd - d748a37ae78b4baea496bdc3d9df15116bb6c309"
  [ControlSystemAdapter-OPC-UA-Adapter]="ChimeraTK/ControlSystemAdapter-OPC-UA-Adapter 05.01.00 25379a65b16be3361e7764dbc0dc547b8406254d"
  [ControlSystemAdapter-TangoAdapter]="ChimeraTK/ControlSystemAdapter-TangoAdapter 02.00.02 c32dbddb36587f7719b41c446f895755d3b6ed78"
  [epics-base]="epics-base/epics-base R7.0.8.1 57c930fbee53b3ca8ab4e8b5461c54f1518f9676"
  [autosave]="epics-modules/autosave R5-11 606903e177790c6431b277d4393700d9e5991b26"
  [calc]="epics-modules/calc R3-7-5 2f5b175f260bc3fe35bc25a3f6c204e9d6f628c9"
  [iocStats]="epics-modules/iocStats 4.0.1 b0a51778f50b97cd9c50d0aa0e03a7b7ee2f3a84"
  [caPutLog]="epics-modules/caPutLog R4.1 bfbea4ac6f358a63d7ddacdcfc204202f508c10a"
  [ControlSystemAdapter-EPICS-IOC-Adapter]="ChimeraTK/ControlSystemAdapter-EPICS-IOC-Adapter 02.02.01 df9cc84913dce8b3abe91f189d272270c0208236"
)
# The submodules a component's build needs (pathspecs of git submodule update; none where unset): EPICS base's PV
# Access modules without its CI scripts; the IOC adapter's tag has stale submodule links beside the one it builds.
declare -A submodules=(
  [exprtk-interface]=.
  [epics-base]=":(exclude).ci"
  [ControlSystemAdapter-EPICS-IOC-Adapter]=ChimeraTK-ControlSystemAdapter-EPICS
)
declare -A components=(
  [framework]="cppext exprtk-interface DeviceAccess ControlSystemAdapter ApplicationCore"
  [opcua]="open62541 mdnsd ControlSystemAdapter-OPC-UA-Adapter"
  [tango]="ControlSystemAdapter-TangoAdapter"
  [epics]="epics-base autosave calc iocStats caPutLog ControlSystemAdapter-EPICS-IOC-Adapter"
)
# CPU-minutes of each stage, for the estimate of the build's time.
declare -A cpuMinutes=([framework]=36 [opcua]=3 [tango]=1 [epics]=10)
declare -A titles=(
  [framework]="the framework: ApplicationCore and the ChimeraTK libraries beneath it"
  [opcua]="the OPC UA adapter on open62541"
  [tango]="the Tango adapter on Debian's cppTango"
  [epics]="the EPICS stage: EPICS base and its modules in $prefix/epics-base, the EPICS IOC adapter"
)

# fetch NAME: clones NAME's pinned commit into $work/NAME with the submodules it needs, checks the commit id and
# applies the project's patches. Submodules need no check of their own: their commits are part of the checked tree.
fetch() {
  local name=$1 repository tag commit
  read -r repository tag commit <<<"${pins[$name]}"
  local url=https://github.com/$repository.git dir=$work/$name
  if [ "$tag" = - ]; then
    git init -q "$dir"
    git -C "$dir" fetch -q --depth 1 "$url" "$commit"
    git -C "$dir" -c advice.detachedHead=false checkout -q FETCH_HEAD
  else
    git -c advice.detachedHead=false clone -q --depth 1 --branch "$tag" "$url" "$dir"
  fi
  local cloned
  cloned=$(git -C "$dir" rev-parse HEAD)
  if [ "$cloned" != "$commit" ]; then
    echo "framework.sh: $name: $url at ${tag/#-/the pinned id} is commit $cloned, not the pinned $commit;" \
      "stopping" >&"$userErrors"
    exit "$wrongCommit"
  fi
  if [ -n "${submodules[$name]:-}" ]; then
    git -C "$dir" submodule update -q --init --depth 1 -- "${submodules[$name]}"
  fi
  local patch
  for patch in "$patches/$name"/*.patch; do
    if [ -f "$patch" ]; then git -C "$dir" apply "$patch"; fi
  done
}

# cmakeBuild NAME CMAKE-ARGUMENTS...: configures, builds and installs the CMake project in $work/NAME.
cmakeBuild() {
  local name=$1
  shift
  cmake -S "$work/$name" -B "$work/build-$name" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" "$@"
  cmake --build "$work/build-$name" --parallel "$jobs"
  cmake --install "$work/build-$name"
}

fetchAndBuild() {
  fetch "$1"
  cmakeBuild "$@"
}

# The framework's own libraries, without their tests, documentation and Python support.
framework_recipe() {
  local name
  for name in ${components[framework]}; do
    component "$name" fetchAndBuild "$name" -DBUILD_TESTS=OFF -DSUPPRESS_AUTO_DOC_BUILD=true \
      -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=TRUE -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=TRUE
  done
}

opcua_recipe() {
  component open62541 opcua_open62541
  component ControlSystemAdapter-OPC-UA-Adapter fetchAndBuild ControlSystemAdapter-OPC-UA-Adapter \
    -DENABLE_UNIT_TESTS=OFF -DENABLE_DOCUMENTATION=OFF -DCHECK_CTK_STYLE=OFF -DINSTALL_SAMPLE_ADAPTER=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3
}

# open62541 with the later mdnsd commit that its multicast discovery needs in place of the one it pins; encryption and
# multicast discovery are compiled in because the adapter refers to them, PubSub is not used.
opcua_open62541() {
  fetch open62541
  fetch mdnsd
  rm -rf "$work/open62541/deps/mdnsd"
  mv "$work/mdnsd" "$work/open62541/deps/mdnsd"
  cmakeBuild open62541 -DBUILD_SHARED_LIBS=ON -DOPEN62541_VERSION=v1.5.7 -DUA_ENABLE_ENCRYPTION=OPENSSL \
    -DUA_ENABLE_DISCOVERY=ON -DUA_ENABLE_DISCOVERY_MULTICAST=MDNSD -DUA_ENABLE_SUBSCRIPTIONS=ON \
    -DUA_ENABLE_SUBSCRIPTIONS_EVENTS=ON -DUA_ENABLE_HISTORIZING=ON -DUA_ENABLE_METHODCALLS=ON \
    -DUA_ENABLE_NODEMANAGEMENT=ON -DUA_ENABLE_PUBSUB=OFF -DUA_NAMESPACE_ZERO=REDUCED -DUA_MULTITHREADING=100 \
    -DUA_BUILD_EXAMPLES=OFF -DUA_BUILD_UNIT_TESTS=OFF -DUA_BUILD_TOOLS=OFF -DPython3_EXECUTABLE=/usr/bin/python3
}

# Against Debian's cppTango, which the adapter finds through pkg-config.
tango_recipe() {
  component ControlSystemAdapter-TangoAdapter fetchAndBuild ControlSystemAdapter-TangoAdapter -DBUILD_TESTS=OFF \
    -DSUPPRESS_AUTO_DOC_BUILD=true -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=TRUE
}

# EPICS base, then the modules, all installed into one EPICS tree, PREFIX/epics-base: autosave and calc, which the
# adapter's IOC links, iocStats (the IOC's health records) and caPutLog (a log of every put), which a server may link.
# Then the package that points CMake at that tree, and the IOC adapter.
epics_recipe() {
  local name
  rm -rf "$prefix/epics-base"
  component epics-base epics_base
  for name in autosave calc iocStats caPutLog; do
    component "$name" epics_module "$name"
  done
  epics_package
  component ControlSystemAdapter-EPICS-IOC-Adapter epics_iocAdapter
}

# EPICS's own make files, without debug information.
epics_make() {
  make -C "$work/$1" -j"$jobs" OPT_CFLAGS_YES=-O3 OPT_CXXFLAGS_YES=-O3
}

epics_base() {
  fetch epics-base
  echo "INSTALL_LOCATION=$prefix/epics-base" >"$work/epics-base/configure/CONFIG_SITE.local"
  epics_make epics-base
}

# A module without synApps' optional sscan and seq and without iocStats' test IOC; it installs none of its configure
# files over EPICS base's.
epics_module() {
  fetch "$1"
  printf '%s\n' "EPICS_BASE=$prefix/epics-base" SUPPORT= SSCAN= SNCSEQ= MAKE_TEST_IOC_APP=NO \
    >"$work/$1/configure/RELEASE.local"
  printf '%s\n' "INSTALL_LOCATION=$prefix/epics-base" CONFIG_INSTALLS= >"$work/$1/configure/CONFIG_SITE.local"
  epics_make "$1"
}

# The package that the IOC adapter and the servers take EPICS from, find_package(ChimeraTK-EPICS): the imported target
# ChimeraTK::EPICS with EPICS's include directories and the libraries of the adapter's IOC, and as properties the
# tree, its architecture and EPICS's major version.
epics_package() {
  local base=$prefix/epics-base arch libraries=() library
  arch=$(sed -n 's/^ARCH=//p' "$base/lib/pkgconfig/epics-base.pc")
  for library in autosave calc qsrv pvDatabase pvaClient nt pvAccessIOC pvAccessCA pvAccess pvData dbRecStd dbCore \
    ca Com; do
    libraries+=("$base/lib/$arch/lib$library.so")
  done
  mkdir -p "$prefix/lib/cmake/ChimeraTK-EPICS"
  cat >"$prefix/lib/cmake/ChimeraTK-EPICS/ChimeraTK-EPICSConfig.cmake" <<EOF
# EPICS base 7 with autosave and calc in $base, written by Tessavo's scripts/framework.sh.
if(NOT TARGET ChimeraTK::EPICS)
  add_library(ChimeraTK::EPICS INTERFACE IMPORTED)
  set_target_properties(ChimeraTK::EPICS PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$base/include;$base/include/os/Linux;$base/include/compiler/gcc"
    INTERFACE_LINK_LIBRARIES "$(IFS=';' && echo "${libraries[*]}")"
    INTERFACE_EPICS_BASE "$base"
    INTERFACE_EPICS_ARCH "$arch"
    INTERFACE_EPICS_VERSION 7)
endif()
EOF
}

# The IOC adapter builds aquenos' device support and the IOC with EPICS's make files, which take the ChimeraTK flags
# from pkg-config; makeBaseApp.pl wants a user name.
epics_iocAdapter() {
  local -x PKG_CONFIG_PATH=$prefix/share/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH} EPICS_MAKE_JOBS=$jobs \
    USER=${USER:-$(id -un)}
  fetchAndBuild ControlSystemAdapter-EPICS-IOC-Adapter
}

# component NAME COMMAND...: runs COMMAND with its output in build-logs/NAME.log and prints one line with the time it
# took, or the end of the log when it fails.
component() {
  local name=$1 start=$SECONDS cpuStart repository tag commit
  shift
  cpuStart=$(childCpuSeconds)
  read -r repository tag commit <<<"${pins[$name]}"
  printf '  %-52s' "$name ${tag/#-/${commit:0:7}} ..."
  # In the background, so that a failing step stops it (errexit is off in a condition).
  (
    trap - EXIT
    "$@"
  ) >"$logs/$name.log" 2>&1 &
  local status=0
  wait $! || status=$?
  if [ $status -ne 0 ]; then
    echo " failed"
    if [ $status -eq "$wrongCommit" ]; then
      cat "$work/errors" >&2
      exit 1
    fi
    echo "framework.sh: building $name failed; the last lines of $logs/$name.log:" >&2
    tail -n 20 "$logs/$name.log" >&2
    exit 1
  fi
  echo " $(duration $((SECONDS - start))), $(((($(childCpuSeconds) - cpuStart) + 30) / 60)) CPU-min"
}

# The CPU seconds of this shell's finished children (fields 16 and 17 of /proc/PID/stat, in clock ticks).
childCpuSeconds() {
  local stat
  read -r stat </proc/$$/stat
  read -ra stat <<<"${stat##*) }"
  echo $(((stat[13] + stat[14]) / $(getconf CLK_TCK)))
}

duration() {
  if [ "$1" -ge 60 ]; then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi
}

# A stage's stamp: its components' pins and patches, the functions of its recipe and those every recipe uses; the
# adapters' stamps hold the framework's.
stamp() {
  local stage=$1 name
  {
    for name in ${components[$stage]}; do
      echo "$name ${pins[$name]} ${submodules[$name]:-}"
      cat "$patches/$name"/*.patch 2>/dev/null || true
    done
    # shellcheck disable=SC2046 # one function name a word
    declare -f fetch cmakeBuild fetchAndBuild $(compgen -A function "${stage}_")
    [ "$stage" = framework ] || stamp framework
  } | sha256sum | cut -c1-16
}

todo=()
for stage in "${stages[@]}"; do
  [ -f "$prefix/.framework-$stage-$(stamp "$stage")" ] || todo+=("$stage")
done
if [ ${#todo[@]} -eq 0 ]; then
  echo "framework.sh: $prefix already holds ${stages[*]}"
  exit 0
fi

packages=(git ca-certificates cmake g++ make pkg-config libboost-dev libboost-filesystem-dev libboost-chrono-dev
  libboost-date-time-dev libboost-system-dev libboost-thread-dev libboost-test-dev libxml++2.6-dev libglib2.0-dev
  nlohmann-json3-dev)
for stage in "${todo[@]}"; do
  case $stage in
  opcua) packages+=(python3 libssl-dev libxml2-dev libcurl4-openssl-dev) ;;
  # cppTango with the omniORB and ZeroMQ development files that its pkg-config file names.
  tango) packages+=(libtango-dev) ;;
  # Perl builds EPICS; readline gives the IOC shell its line editing.
  epics) packages+=(perl libreadline-dev) ;;
  esac
done
ensure_packages "${packages[@]}"

if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  jobs=$CMAKE_BUILD_PARALLEL_LEVEL
  sizing="CMAKE_BUILD_PARALLEL_LEVEL"
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "framework.sh: CMAKE_BUILD_PARALLEL_LEVEL=$jobs is not a number of jobs" >&2
    exit 2
  fi
else
  jobs=$(awk '/^MemAvailable:/ { print int($2 / (3.5 * 1048576)) }' /proc/meminfo)
  [ "$jobs" -le "$(nproc)" ] || jobs=$(nproc)
  [ "$jobs" -ge 1 ] || jobs=1
  sizing="one per 3.5 GB of free memory, at most one per CPU; CMAKE_BUILD_PARALLEL_LEVEL sets another number"
fi
logs=$prefix/build-logs
mkdir -p "$logs"
work=$(mktemp -d "${TMPDIR:-/tmp}/tessavo-framework.XXXXXX")
trap 'rm -rf "$work"' EXIT
exec {userErrors}>"$work/errors"
cpu=0
for stage in "${todo[@]}"; do cpu=$((cpu + cpuMinutes[$stage])); done
# Jobs do not keep every core busy all the time: a fifth more than the CPU-minutes spread evenly.
echo "framework.sh: building ${todo[*]} into $prefix with $jobs jobs ($sizing): about" \
  "$(((cpu * 6 + jobs * 5 - 1) / (jobs * 5) + 1)) minutes; logs in $logs"
total=$SECONDS
for stage in "${todo[@]}"; do
  # A framework built anew invalidates the adapters built on the old one: their stamps hold the framework's.
  rm -f "$prefix/.framework-$stage-"*
  echo "framework.sh: ${titles[$stage]}"
  "${stage}_recipe"
  touch "$prefix/.framework-$stage-$(stamp "$stage")"
done
echo "framework.sh: ${todo[*]} installed in $prefix after $(duration $((SECONDS - total)))"
