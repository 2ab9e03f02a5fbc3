// vardel: device connectivity monitor of the smart-home hub.
#include <malloc.h>

#include "framework/bootstrap/command_line.h"
#include "src/cmd/root.h"

int main(int argc, char** argv) {
  // The buffers of large messages go back to the system when freed: a fixed
  // mmap threshold (by default glibc raises it after each large free, up to
  // 32 MiB, and such buffers then stay in the heap), a small trim threshold,
  // and few malloc arenas, each of which keeps what its threads freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 2);
  // The command line is parsed here, once; the run answers help and a
  // malformed command line (status 0 or 2) and returns every exit status.
  return vardel::cmd::Execute(framework::bootstrap::ParseArgv(argc, argv));
}
