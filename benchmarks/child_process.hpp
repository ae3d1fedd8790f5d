// Runs one measurement in a forked child so that it starts from a fresh heap (no pages left
// behind by an earlier measurement) and its peak heap is its own. POSIX only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>

namespace tavik_bench {

// Returns what f() returns in the child; R must be trivially copyable.
template <class F>
auto in_child(F&& f) {
  using R = decltype(f());
  static_assert(std::is_trivially_copyable_v<R>);
  int fd[2];
  if (pipe(fd) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);  // buffered output must not be written twice
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fd[0]);
    const R r = f();
    const bool ok = write(fd[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  close(fd[1]);
  R r{};
  const bool got = read(fd[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("benchmark child failed");
  }
  return r;
}

}  // namespace tavik_bench
