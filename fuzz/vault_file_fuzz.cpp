// The vault loader's two decoders: the file's header (then its parameter check, which must refuse
// anything that would make the key derivation allocate or spin without bound) and the decrypted
// JSON of the records. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vault/vaultfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        auto h = qv::decodeHeader(text);
        if (h.ok() && qv::checkHeader(*h).ok()) {
            // Accepted parameters are within the bounds a derivation can afford.
            if (h->m > 1024u * 1024 || h->t > 64 || h->p == 0) __builtin_trap();
            (void)qv::encodeHeader(*h);
        }
    } else {
        auto d = qv::decodePlaintext(text);
        if (d.ok()) {
            // What was read can be written back, and normalising left no null settings.
            if (d->settings.fontSize == 0) __builtin_trap();
            (void)qv::json(*d).dump(-1, ' ', false, qv::json::error_handler_t::replace);
        }
    }
    return 0;
}
