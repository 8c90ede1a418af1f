// Program entry of tresk-secrets-gateway.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("tresk-secrets-gateway: the command line is not wired yet\n", stderr);
  return 127;
}
