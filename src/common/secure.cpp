/*
 * Wipes memory with OPENSSL_cleanse. SecureBytes::resize wipes any tail bytes it drops; when
 * growing, it copies into new storage and wipes the old storage.
 */
#include "common/secure.h"

#include <openssl/crypto.h>

namespace qv {

void wipe(void* p, std::size_t n) {
    if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void SecureBytes::resize(std::size_t n) {
    if (n <= b_.capacity()) {
        if (n < b_.size()) wipe(b_.data() + n, b_.size() - n);
        b_.resize(n);
        return;
    }
    std::vector<uint8_t> nb(n);
    std::copy(b_.begin(), b_.end(), nb.begin());
    clear();
    b_ = std::move(nb);
}

}  // namespace qv
