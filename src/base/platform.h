// The system interfaces this build uses, decided once at compile time. Every
// platform choice of the tree is a PARLEY_HAVE_* switch from here (1 or 0); the
// code tests the switch, never the system's name, and has a POSIX form for
// each switch that is off.
//
// Linux (glibc) turns on its own calls; macOS has its own few; everything else
// gets the POSIX forms. Configuring with -DPARLEY_PORTABLE_POSIX=ON defines
// PARLEY_PORTABLE_POSIX and turns every switch off on Linux too, so that the
// forms other systems use are built and tested here as well. Tests that need a
// Linux-only facility (/proc, F_GETPIPE_SZ) check the same switches and skip.
//
// Thread safety: macros only.
#pragma once

#if defined(__linux__) && !defined(PARLEY_PORTABLE_POSIX)
#include <features.h>
#define PARLEY_LINUX_NATIVE 1
#else
#define PARLEY_LINUX_NATIVE 0
#endif

#if defined(__APPLE__)
#define PARLEY_MACOS 1
#else
#define PARLEY_MACOS 0
#endif

// pipe2(2) with O_CLOEXEC / O_NONBLOCK; else pipe(2) and fcntl(2).
#define PARLEY_HAVE_PIPE2 PARLEY_LINUX_NATIVE
// SOCK_CLOEXEC in socket(2)'s type and accept4(2); else fcntl(2) afterwards.
#define PARLEY_HAVE_SOCK_CLOEXEC PARLEY_LINUX_NATIVE
// strerrordesc_np(3): the untranslated text of an errno value (glibc 2.32);
// else strerror_r(3).
#if PARLEY_LINUX_NATIVE && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#define PARLEY_HAVE_STRERRORDESC_NP 1
#else
#define PARLEY_HAVE_STRERRORDESC_NP 0
#endif
// posix_spawn_file_actions_addclosefrom_np(3) (glibc 2.34): the child closes
// every descriptor above its standard streams.
#if PARLEY_LINUX_NATIVE && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define PARLEY_HAVE_SPAWN_CLOSEFROM 1
#else
#define PARLEY_HAVE_SPAWN_CLOSEFROM 0
#endif
// POSIX_SPAWN_CLOEXEC_DEFAULT and posix_spawn_file_actions_addinherit_np
// (macOS): the child gets only the descriptors the file actions name. With
// neither this nor closefrom, the parent lists its open descriptors and closes
// each one without close-on-exec in the child.
#define PARLEY_HAVE_SPAWN_CLOEXEC_DEFAULT PARLEY_MACOS
// posix_spawn_file_actions_addchdir (POSIX 2024; macOS 26, which deprecates
// the _np form older systems have).
#if PARLEY_MACOS && defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) && \
    __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ >= 260000
#define PARLEY_HAVE_SPAWN_ADDCHDIR 1
#else
#define PARLEY_HAVE_SPAWN_ADDCHDIR 0
#endif
// waitid(2) with WEXITED reports exits only. macOS also reports a stopped
// child there; the POSIX form checks what it was told and polls meanwhile.
#define PARLEY_HAVE_WAITID_EXITS_ONLY PARLEY_LINUX_NATIVE
// fcntl(F_FULLFSYNC) (macOS): fsync(2) alone leaves the data in the drive's
// cache on APFS; F_FULLFSYNC flushes it to the medium.
#define PARLEY_HAVE_F_FULLFSYNC PARLEY_MACOS
// sysctl kern.maxfilesperproc (macOS): the cap on RLIMIT_NOFILE's soft limit.
#define PARLEY_HAVE_MAXFILESPERPROC PARLEY_MACOS
// Per-thread CPU clocks: pthread_getcpuclockid(3) (Linux) or the Mach
// thread_info call (macOS).
#define PARLEY_HAVE_PTHREAD_CPUCLOCK PARLEY_LINUX_NATIVE
#define PARLEY_HAVE_MACH_THREAD_INFO PARLEY_MACOS

// Facilities only some tests use.
// The /proc file system (per-process descriptors, threads and status).
#define PARLEY_HAVE_PROC_FS PARLEY_LINUX_NATIVE
// fcntl(F_GETPIPE_SZ): a pipe's capacity.
#define PARLEY_HAVE_F_GETPIPE_SZ PARLEY_LINUX_NATIVE
