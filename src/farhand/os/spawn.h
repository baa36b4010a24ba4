// SpawnSession starts a program as the leader of a new session (and so of a
// new process group whose id is its pid), with default signal handling, an
// empty signal mask, its own working directory, environment and standard
// streams. Background tasks and terminal shells both start this way.
//
// Thread safety: a plain function over posix_spawn; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace farhand::server {

struct SpawnSpec {
  std::string program;       // a path, or a name looked up in the helper's PATH with search_path
  bool search_path = false;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value entries
  std::string cwd;
  // Standard input: this path, opened with these flags in the child (a
  // session leader without a terminal takes the first terminal it opens as
  // its controlling terminal).
  std::string stdin_path = "/dev/null";
  int stdin_flags = 0;  // O_RDONLY
  // Descriptors for standard output and error; kSameAsStdin copies 0.
  static constexpr int kSameAsStdin = -2;
  int stdout_fd = kSameAsStdin;
  int stderr_fd = kSameAsStdin;
};

// Starts spec; 0 and *pid on success, else the errno of the failure.
int SpawnSession(const SpawnSpec& spec, pid_t* pid);

}  // namespace farhand::server
