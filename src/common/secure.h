// Buffers for secret material: zeroed before their memory is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

namespace qv {

// Sets every byte to 0 in a way the optimiser cannot drop.
void wipe(void* p, std::size_t n);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }
inline void wipe(std::vector<uint8_t>& v) { wipe(v.data(), v.size()); }

// Owns secret bytes (a key, a plaintext); wipes them on destruction and on reassignment.
// Copying is explicit through clone() so that secrets are not duplicated by accident.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t n) : b_(n) {}
    SecureBytes(const uint8_t* p, std::size_t n) : b_(p, p + n) {}
    ~SecureBytes() { clear(); }
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    SecureBytes(SecureBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
    SecureBytes& operator=(SecureBytes&& o) noexcept {
        if (this != &o) {
            clear();
            b_ = std::move(o.b_);
            o.b_.clear();
        }
        return *this;
    }

    SecureBytes clone() const { return SecureBytes(b_.data(), b_.size()); }
    void clear() {
        wipe(b_);
        b_.clear();
        b_.shrink_to_fit();
    }
    void resize(std::size_t n);  // wipes the old storage if it has to move
    uint8_t* data() { return b_.data(); }
    const uint8_t* data() const { return b_.data(); }
    std::size_t size() const { return b_.size(); }
    bool empty() const { return b_.empty(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }

private:
    std::vector<uint8_t> b_;
};

// A std::string whose heap storage is wiped on release. Short strings live inside the object
// itself (no heap), so callers still wipe() those before they go out of scope.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const { return true; }
};

// While one lives, every block a C library frees on this thread is zeroed first. C++ code needs no
// scope (every operator delete wipes); this is for calls such as libssh's key import, which copy
// what they are given into buffers they free unwiped. Nests.
class CFreeWipeScope {
public:
    CFreeWipeScope();
    ~CFreeWipeScope();
    CFreeWipeScope(const CFreeWipeScope&) = delete;
    CFreeWipeScope& operator=(const CFreeWipeScope&) = delete;
};

namespace detail {
// Sees every block just before it goes back to the allocator (after any wiping); for tests that
// look for secrets in freed memory. Called inside free(): it must not allocate or free.
using FreeObserver = void (*)(const void* block, std::size_t size);
void setFreeObserver(FreeObserver fn);
// False in sanitizer builds, whose allocator cannot be wrapped.
bool freeIsWrapped();
}  // namespace detail

}  // namespace qv
