#pragma once

// Qt hands events between threads with its own lock-free queues, which
// ThreadSanitizer cannot see into. Where our code passes data through such a
// hand-off, these mark the happens-before edge explicitly.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define HANDOFF_RELEASE(address) __tsan_release(address)
#define HANDOFF_ACQUIRE(address) __tsan_acquire(address)
#else
#define HANDOFF_RELEASE(address) ((void)(address))
#define HANDOFF_ACQUIRE(address) ((void)(address))
#endif
