/*
 * The processor count gRPC sizes its thread pools by, in the statically
 * linked gateway.
 *
 * gRPC keeps one resting worker per configured processor in its event engine
 * pool (up to 16) and lets its executors grow to two per processor, counting
 * every processor the machine has, not those the process may run on. The
 * gateway's gRPC work is small: the capability server's calls arrive over a
 * handful of broker streams and each is a short request to an outside API, so
 * the count gRPC sees is that of the processors this process may run on
 * (its affinity mask), at most kGrpcMaxProcessors.
 *
 * The program is linked with --wrap=gpr_cpu_num_cores and
 * --wrap=gpr_cpu_current_cpu, which send gRPC's own calls here. Both go
 * together: gRPC keeps per-processor slots (statistics, timer shards) as many
 * as gpr_cpu_num_cores() says and indexes them with gpr_cpu_current_cpu(),
 * whose own count would otherwise still be the machine's, past the end of the
 * slots.
 */

#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>

enum { kGrpcMaxProcessors = 4 };

unsigned __real_gpr_cpu_num_cores(void);
unsigned __wrap_gpr_cpu_num_cores(void);
unsigned __wrap_gpr_cpu_current_cpu(void);

static unsigned grpc_processors;

static void count_processors(void) {
  unsigned n = __real_gpr_cpu_num_cores();
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    int usable = CPU_COUNT(&allowed);
    if (usable > 0 && (unsigned)usable < n) n = (unsigned)usable;
  }
  if (n > kGrpcMaxProcessors) n = kGrpcMaxProcessors;
  if (n < 1) n = 1;
  grpc_processors = n;
}

unsigned __wrap_gpr_cpu_num_cores(void) {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, count_processors);
  return grpc_processors;
}

/* The processor this thread runs on, as an index below the count above. */
unsigned __wrap_gpr_cpu_current_cpu(void) {
  unsigned n = __wrap_gpr_cpu_num_cores();
  int cpu = sched_getcpu();
  if (n <= 1 || cpu < 0) return 0;
  return (unsigned)cpu % n;
}
