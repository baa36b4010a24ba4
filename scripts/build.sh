#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with Ninja and ccache;
# $BUILD_TARGETS (space-separated) builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
BUILD_DIR=${BUILD_DIR:-build}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
# Preprocessor mode: direct mode looks headers up by the paths recorded when
# the object was cached, so a clone or work tree elsewhere on the same machine
# can be handed an object built from another tree's headers.
export CCACHE_NODIRECT=${CCACHE_NODIRECT:-1}
# shellcheck disable=SC2046
cmake -S . -B "$BUILD_DIR" -G Ninja -DPARLEY_WERROR=ON $(parley_cmake_platform_args) "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "${PARLEY_JOBS:-$(parley_ncpu)}" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
