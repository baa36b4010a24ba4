# Sourced by the other scripts: what differs between Linux and macOS. macOS
# has neither nproc nor /bin/true, ships Apple's clang (no clang-14) and gets
# its libraries from Homebrew, some of them outside the default search path.

parley_is_macos() { [ "$(uname -s)" = Darwin ]; }

# The number of online processors.
parley_ncpu() {
  getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2
}

# CMake arguments selecting clang for the sanitizer and fuzz builds.
parley_clang_args() {
  if parley_is_macos; then
    echo "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
  else
    echo "-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14"
  fi
}

# CMake arguments every configure needs on this system: Homebrew's prefix and
# its keg-only OpenSSL on macOS, nothing on Linux.
parley_cmake_platform_args() {
  if parley_is_macos && command -v brew >/dev/null 2>&1; then
    local prefix
    prefix=$(brew --prefix)
    echo "-DCMAKE_PREFIX_PATH=$prefix -DOPENSSL_ROOT_DIR=$(brew --prefix openssl@3)"
  fi
}
