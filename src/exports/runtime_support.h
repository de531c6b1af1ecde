// The DLL carries the compiler's C++ runtime with it (statically linked).
// With MinGW's posix thread model that runtime keeps its per-thread
// exception state, its one-time guards and the unwinder's lock in the
// winpthreads layer, which allocates on first use, cannot report a failed
// allocation (it terminates or dereferences null), and leaves a thread
// record with event handles behind for every thread it did not start. A
// module that runs inside somebody else's process under memory pressure
// cannot afford that, so the MinGW build of the DLL supplies those few
// entry points itself (runtime_support.cpp): fixed storage, interlocked
// state and slim locks, nothing allocated on the paths an exception takes.
//
// MSVC's runtime needs none of this; there the functions do nothing.
#pragma once

namespace lumora::runtime {

#if defined(__MINGW32__)
// Takes the TLS slot through which each thread finds its exception record.
// DllMain calls it when the module is loaded; without a slot the records are
// found by thread id.
void ReserveThreadSlot() noexcept;

// Gives back the calling thread's exception record. DllMain calls it as a
// thread ends.
void ReleaseThreadExceptionState() noexcept;

// Frees what the runtime holds for the module's lifetime (the emergency
// arena for exceptions thrown when the heap is exhausted, the TLS slot, and
// any exception records that did not fit in the fixed table). DllMain calls
// it when the module is unloaded, not when the process ends.
void ReleaseRuntimeMemory() noexcept;
#else
inline void ReserveThreadSlot() noexcept {}
inline void ReleaseThreadExceptionState() noexcept {}
inline void ReleaseRuntimeMemory() noexcept {}
#endif

}  // namespace lumora::runtime
