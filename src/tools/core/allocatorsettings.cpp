// jemalloc's settings for the core program, which it reads at the first
// allocation. Linked into whatever uses the core's allocator (see
// quillon_use_core_allocator), so that the scan road's benchmarks run with
// them too; MALLOC_CONF in the environment still overrides them.
//
// oversize_threshold: libmagic takes a buffer of its whole reading limit
// (7 MiB and a few bytes, an 8 MiB size class) for every file it types.
// From 8 MiB on, jemalloc serves a request from an arena of its own that
// gives the pages back at every free: one madvise per file, whose TLB
// flush interrupts every other thread of the process. Above that size the
// buffer comes from the thread's arena, whose freed pages it reuses and
// gives back over the usual decay time.

extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:16777216";
}
