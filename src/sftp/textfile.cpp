/*
 * Reads and writes small remote text files as whole strings. readText stats the file, downloads it
 * into CappedSink and looks for a zero byte near the start. It keeps the data when validUtf8
 * accepts it, and otherwise decodes it with the caller's GB codec and checks the result again.
 * writeText encodes to GBK when asked, creates or truncates the remote file, and streams the bytes
 * through StringSource with uploadThenClose.
 */
#include "sftp/textfile.h"

#include <cstring>

#include "sftp/remote.h"

namespace qv::sftp {

namespace {

const char* const kErrTooBig = "文件超过 2MB，请下载后编辑";

// Collects a file in memory, refusing to grow past the limit: the size the STAT gave is only a
// promise, and a file that grows (or a server that sends without end) must not fill memory.
struct CappedSink : Sink {
    std::string data;
    Result<void> write(const uint8_t* b, std::size_t n) override {
        // Checked before appending: with 2097000 bytes held, a 200-byte chunk would make 2097200,
        // over the 2097152 limit, so the download fails.
        if (data.size() + n > std::size_t(kMaxTextFile)) return err(kErrTooBig);
        data.append(reinterpret_cast<const char*>(b), n);
        return {};
    }
};

struct StringSource : Source {
    std::string_view s;
    explicit StringSource(std::string_view v) : s(v) {}
    // Hands out the next n bytes and shortens the view, returning 0 once it is empty; the view
    // points into the caller's string, which must outlive the upload.
    Result<std::size_t> read(uint8_t* b, std::size_t n) override {
        std::size_t k = std::min(n, s.size());
        std::memcpy(b, s.data(), k);
        s.remove_prefix(k);
        return k;
    }
};

}  // namespace

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        uint32_t cp, min;
        // min is the smallest code point each length may carry, so the overlong C0 80 (cp 0) is
        // refused.
        if ((c >> 5) == 6) n = 2, cp = c & 0x1F, min = 0x80;
        else if ((c >> 4) == 14) n = 3, cp = c & 0x0F, min = 0x800;
        else if ((c >> 3) == 30) n = 4, cp = c & 0x07, min = 0x10000;
        else return false;
        // Checked before the continuation loop, so it never reads past the end.
        if (s.size() - i < n) return false;
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

Result<TextFile> readText(Client& c, const std::string& path, const GbCodec& gb) {
    auto st = c.stat(path);
    if (!st) return sftpErr(st.error(), path);
    if (st->size > uint64_t(kMaxTextFile)) return err(kErrTooBig);
    auto h = c.open(path, OPEN_READ);
    if (!h) return sftpErr(h.error(), path);
    CappedSink sink;
    auto got = c.download(*h, sink, st->size);
    // The handle is closed whether or not the download worked, without waiting for the reply.
    c.closeHandleNoWait(*h);
    if (!got) return std::move(got).takeError();

    std::string_view head(sink.data.data(), std::min(sink.data.size(), kBinaryWindow));
    if (head.find('\0') != std::string_view::npos) return err("这是二进制文件，不能在线编辑");
    TextFile t;
    // The size is the one STAT reported, not the count of bytes received.
    t.size = int64_t(st->size);
    if (validUtf8(sink.data)) {
        t.content = std::move(sink.data);
        t.encoding = "utf-8";
        return t;
    }
    t.content = gb.decode(sink.data);
    // A decoded result that is still not valid UTF-8 is refused rather than shown.
    if (!validUtf8(t.content)) return err("无法识别的文本编码");
    t.encoding = "gbk";
    return t;
}

Result<void> writeText(Client& c, const std::string& path, const std::string& content, const std::string& charset,
                       const GbCodec& gb) {
    std::string bytes = content;
    // Any other charset writes the content bytes unchanged.
    if (charset == "gbk") {
        auto enc = gb.encode(content);
        if (!enc) return err("内容里有 GBK 无法表示的字符");
        bytes = std::move(*enc);
    }
    auto h = c.open(path, OPEN_WRITE | OPEN_CREAT | OPEN_TRUNC);
    if (!h) return sftpErr(h.error(), path);
    StringSource src(bytes);
    if (auto r = c.uploadThenClose(*h, src); !r) return std::move(r).takeError();
    return {};
}

}  // namespace qv::sftp
