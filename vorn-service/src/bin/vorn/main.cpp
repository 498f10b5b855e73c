// The vorn program: the command-line tool and, as `vorn daemon serve`, the daemon.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("vorn %s\n", VORN_RELEASE);
    return 0;
  }
  std::fputs("usage: vorn --version\n", stderr);
  return 2;
}
