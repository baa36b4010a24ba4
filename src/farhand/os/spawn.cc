#include "farhand/os/spawn.h"

#include <signal.h>
#include <spawn.h>

namespace farhand::server {

namespace {

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int SpawnSession(const SpawnSpec& spec, pid_t* pid) {
  std::vector<std::string> argv = spec.argv, env = spec.env;
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, spec.stdin_path.c_str(), spec.stdin_flags, 0);
  posix_spawn_file_actions_adddup2(&fa, spec.stdout_fd == SpawnSpec::kSameAsStdin ? 0 : spec.stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, spec.stderr_fd == SpawnSpec::kSameAsStdin ? 0 : spec.stderr_fd, 2);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = spec.search_path ? posix_spawnp(pid, spec.program.c_str(), &fa, &attr, cargv.data(), cenv.data())
                            : posix_spawn(pid, spec.program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace farhand::server
