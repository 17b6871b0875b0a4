// port-holder DEVICE: opens DEVICE as a terminal program would, claims it
// exclusively (TIOCEXCL), prints "ready" and keeps it open until its standard
// input ends. Tests use it as the other program that holds a port.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: port-holder DEVICE\n");
    return 64;
  }
  const int fd = ::open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    std::perror("TIOCEXCL");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::close(fd);
  return 0;
}
