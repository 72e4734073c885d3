// A bidirectional byte stream, such as an SSH session channel running a subsystem or the pipes of
// a spawned process. The SFTP client knows only this, so tests can run it against a local
// sftp-server over pipes with no SSH in between.
//
// Threading: one thread may be inside read() while other threads call write(); write() is
// internally serialised (each call's bytes go out contiguously). close() may be called from any
// thread and makes a blocked read() return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace qv {

class ByteChannel {
public:
    virtual ~ByteChannel() = default;

    // Blocks until at least one byte is available; gives the count read (>0), 0 at the end of
    // the stream, or an error (channel broken or closed).
    virtual Result<std::size_t> read(uint8_t* buf, std::size_t n) = 0;

    // Writes all n bytes or fails.
    virtual Result<void> write(const uint8_t* buf, std::size_t n) = 0;

    // Idempotent.
    virtual void close() = 0;
};

}  // namespace qv
