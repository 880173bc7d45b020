/* Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc, for when
 * AFL++'s GCC plugin refuses the installed compiler: every instrumented
 * basic block calls this with its return address, which is hashed into
 * AFL++'s map the way its own instrumentation hashes block ids. Compiled
 * without any instrumentation of its own. */
#include <stdint.h>

#define MAP_MASK ((1u << 16) - 1) /* AFL++'s default map of 64 KiB */

extern uint8_t* __afl_area_ptr;
static __thread uintptr_t previous;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t current = (pc ^ (pc >> 16)) & MAP_MASK;
  __afl_area_ptr[current ^ previous]++;
  previous = current >> 1;
}
