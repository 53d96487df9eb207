// peak_rss OUTFILE PROGRAM [ARGS...]: runs PROGRAM with its arguments (same
// standard streams and environment), writes its peak resident size in KiB to
// OUTFILE and exits with its exit status (1 when it could not run or did not
// exit). A test process cannot measure a child it starts itself: the kernel
// counts the starting process's own peak into the child's at exec. This
// program is small, so the figure is the child's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss OUTFILE PROGRAM [ARGS...]\n");
    return 1;
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  if (FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    std::fclose(out);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
