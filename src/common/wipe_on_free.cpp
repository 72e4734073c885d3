// Freed memory holds no secrets.
//
// Secrets pass through memory whose lifetime we do not control: the strings a JSON encoder grows
// while it writes the vault's plaintext, the nodes of a parsed message, the temporaries of a
// string concatenation. Wiping each of them by hand is a game a later change silently loses;
// wiping where every one of them ends is not. So every C++ block is zeroed as it is deleted (one
// memset per freed block, small next to the work that filled it), and blocks C libraries free are
// zeroed while a CFreeWipeScope is open on the thread (libssh copies key text it is given).
//
// Sanitizer builds keep their own allocator (they check it), so none of this is built there.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/secure.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_WIPE_ON_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_WIPE_ON_FREE 0
#endif
#endif
#ifndef QV_WIPE_ON_FREE
#define QV_WIPE_ON_FREE 1
#endif

namespace {

// Plain data with no constructor: read inside free(), also while a thread is torn down.
thread_local int t_cFreeWipe = 0;
std::atomic<qv::detail::FreeObserver> g_observer{nullptr};

}  // namespace

namespace qv {

CFreeWipeScope::CFreeWipeScope() { ++t_cFreeWipe; }
CFreeWipeScope::~CFreeWipeScope() { --t_cFreeWipe; }

namespace detail {
void setFreeObserver(FreeObserver fn) { g_observer.store(fn); }
bool freeIsWrapped() { return QV_WIPE_ON_FREE != 0; }
}  // namespace detail

}  // namespace qv

#if QV_WIPE_ON_FREE

extern "C" void __libc_free(void* p);

namespace {

inline void release(void* p, bool wipeIt) noexcept {
    if (p == nullptr) return;
    if (wipeIt || t_cFreeWipe > 0) {
        // The whole usable size: a block may hold bytes beyond what its owner last asked for.
        explicit_bzero(p, malloc_usable_size(p));
    }
    if (auto obs = g_observer.load(std::memory_order_relaxed)) obs(p, malloc_usable_size(p));
    __libc_free(p);
}

}  // namespace

extern "C" void free(void* p) { release(p, false); }

// libstdc++'s operator new takes its blocks from malloc (aligned ones from aligned_alloc), so
// the C allocator's release matches all of them.
void operator delete(void* p) noexcept { release(p, true); }
void operator delete[](void* p) noexcept { release(p, true); }
void operator delete(void* p, std::size_t) noexcept { release(p, true); }
void operator delete[](void* p, std::size_t) noexcept { release(p, true); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, true); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, true); }
void operator delete(void* p, std::align_val_t) noexcept { release(p, true); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p, true); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p, true); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p, true); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p, true); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p, true); }

#endif
