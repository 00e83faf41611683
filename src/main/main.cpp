// The program's entry point.
#include <cstdio>

int main() {
  std::fputs("kestrix-speedtest 0.2.2\n", stdout);
  return 0;
}
