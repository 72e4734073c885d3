/*
 * Builds the path and mode texts the file panel shows, and the SFTP folder operations that use
 * them. cleanPath underlies joinPath and parentPath, which listDir, mkdirAll and removeTree use to
 * form child and parent paths. listDir resolves a path with REALPATH and reads the folder. It
 * fills one FileEntry per entry with modeString, permString and extra lookups for links, then
 * orders the result with sortEntries, whose keys come from lowerUtf8. mkdirAll climbs up through
 * parentPath before creating, while removeTree descends and removes a folder only after its
 * children.
 */
#include "sftp/remote.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace qv::sftp {

// Splits on '/' and keeps a stack of elements: "a/../../b" pops "a", then pushes ".." because the
// stack is empty and the path is relative, giving "../b"; "/../x" drops the ".." and gives "/x".
std::string cleanPath(const std::string& p) {
    if (p.empty()) return ".";
    bool rooted = p[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Runs until i reaches size so the element after the last slash is read; a trailing slash
    // yields an empty element that is skipped, and i then passes size, which ends the loop.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string el = p.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // A ".." cancels only a real name; over an earlier ".." it stacks, so "../../a" keeps
            // both.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back("..");
            continue;
        }
        parts.push_back(std::move(el));
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // A rooted path with nothing left still returns "/", since out starts with it.
    return out.empty() ? "." : out;
}

std::string joinPath(const std::string& dir, const std::string& name) { return cleanPath(dir + "/" + name); }

// Works on the cleaned form, so "/a/b/" and "/a//b" both give "/a".
std::string parentPath(const std::string& p) {
    std::string c = cleanPath(p);
    auto slash = c.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return c.substr(0, slash);
}

std::string modeString(uint32_t mode) {
    std::string s;
    uint32_t type = mode & MODE_TYPE;
    if (type == MODE_DIR) s += 'd';
    if (type == MODE_LINK) s += 'L';
    if (type == MODE_BLK || type == MODE_CHR) s += 'D';
    if (type == MODE_FIFO) s += 'p';
    if (type == MODE_SOCK) s += 'S';
    // Special bits come after any type letter and before the nine permission letters, so a regular
    // file with 04755 gives "urwxr-xr-x", with no leading '-'.
    if (mode & 04000) s += 'u';
    if (mode & 02000) s += 'g';
    if (type == MODE_CHR) s += 'c';
    if (mode & 01000) s += 't';
    if (s.empty()) s = "-";
    const char* rwx = "rwxrwxrwx";
    // Letter i tests bit 8-i: for 0755, bits 8, 7 and 6 give "rwx", then bits 5 and 3 and bits 2
    // and 0 give "r-x" twice.
    for (int i = 0; i < 9; ++i) s += (mode & (1u << (8 - i))) ? rwx[i] : '-';
    return s;
}

std::string permString(uint32_t mode) {
    char b[8];
    // Only the low nine bits are printed, so set-id and sticky bits never show; four octal digits
    // plus the terminator fit the eight-byte buffer.
    std::snprintf(b, sizeof b, "%04o", mode & 0777);
    return b;
}

bool isProtectedDir(const std::string& cleaned) {
    static const std::set<std::string> kProtected = {
        "/",         "/bin",        "/boot",       "/dev",       "/etc",     "/home",    "/lib",
        "/lib64",    "/opt",        "/proc",       "/root",      "/run",     "/sbin",    "/srv",
        "/sys",      "/tmp",        "/usr",        "/var",       "/www",     "/www/wwwroot",
        "/www/server", "/usr/local", "/var/lib",   "/var/log",   "/data",    "/mnt",
    };
    // Exact match only, which is why the path must be cleaned first: "/etc/" or "/usr//local"
    // would not match as given.
    return kProtected.count(cleaned) != 0;
}

Error sftpErr(const std::string& e, const std::string& path) {
    // Matching is a case-sensitive substring test on the client's error text; unmatched text is
    // kept after the path.
    if (e.find("permission denied") != std::string::npos) return err("没有权限：" + path);
    if (e.find("not exist") != std::string::npos || e.find("no such file") != std::string::npos)
        return err("不存在：" + path);
    return err(path + "：" + e);
}

std::string lowerUtf8(const std::string& s) {
    // Created once, on first use; if the C.UTF-8 locale cannot be made, loc is null and every
    // non-ASCII byte is copied unchanged.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ++i;
            continue;
        }
        // The sequence length comes from the lead byte's high bits: 110xxxxx gives 2, 1110xxxx
        // gives 3, 11110xxx gives 4, and continuation or other bytes give 0.
        std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = cp << 6 | (d & 0x3F);
        }
        // On a bad or cut-off sequence only the lead byte is copied and the scan moves one byte
        // on, so each following byte is then judged on its own.
        if (!ok || !loc) {
            out += char(c);
            ++i;
            continue;
        }
        // For "É" (C3 89), cp is 0xC9, towlower_l gives 0xE9, and the two-byte branch writes C3
        // A9.
        uint32_t lc = uint32_t(towlower_l(wint_t(cp), loc));
        if (lc < 0x80) {
            out += char(lc);
        } else if (lc < 0x800) {
            out += char(0xC0 | lc >> 6);
            out += char(0x80 | (lc & 0x3F));
        } else if (lc < 0x10000) {
            out += char(0xE0 | lc >> 12);
            out += char(0x80 | ((lc >> 6) & 0x3F));
            out += char(0x80 | (lc & 0x3F));
        } else {
            out += char(0xF0 | lc >> 18);
            out += char(0x80 | ((lc >> 12) & 0x3F));
            out += char(0x80 | ((lc >> 6) & 0x3F));
            out += char(0x80 | (lc & 0x3F));
        }
        i += n;
    }
    return out;
}

void sortEntries(std::vector<FileEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    // Each name is lowered once here rather than in every comparison; the index ties the key back
    // to its entry.
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lowerUtf8(entries[i].name), i);
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        bool da = entries[a.second].isDir, db = entries[b.second].isDir;
        // True only when a is the folder, which puts folders first.
        if (da != db) return da;
        return a.first < b.first;  // std::string compares as unsigned bytes
    });
    std::vector<FileEntry> out;
    out.reserve(entries.size());
    // Entries are moved out in key order, and the assignment then drops the moved-from originals.
    for (auto& k : keys) out.push_back(std::move(entries[k.second]));
    entries = std::move(out);
}

Result<DirList> listDir(Client& c, const std::string& path) {
    std::string asked = path.empty() ? "." : path;
    // out.path takes the resolved path, not the text that was asked for.
    auto real = c.realpath(asked);
    if (!real) return sftpErr(real.error(), asked);
    auto ents = c.readDir(*real);
    if (!ents) return sftpErr(ents.error(), *real);
    DirList out;
    out.path = *real;
    out.entries.reserve(ents->size());
    for (auto& e : *ents) {
        FileEntry f;
        f.name = e.name;
        f.size = int64_t(e.attrs.size);
        f.mode = modeString(e.attrs.perm);
        f.perm = permString(e.attrs.perm);
        f.isDir = e.attrs.isDir();
        f.mtime = e.attrs.mtime;
        f.uid = e.attrs.uid;
        f.gid = e.attrs.gid;
        // Costs one READLINK and one STAT per link; if either fails, the entry stays a non-folder
        // link or keeps an empty target.
        if (e.attrs.isLink()) {
            f.isLink = true;
            std::string full = joinPath(*real, e.name);
            if (auto t = c.readlink(full)) f.target = std::move(t.value());
            // STAT follows the link, so a link to a folder is marked isDir and sorts with the
            // folders.
            if (auto st = c.stat(full); st && st->isDir()) f.isDir = true;
        }
        out.entries.push_back(std::move(f));
    }
    sortEntries(out.entries);
    return out;
}

Result<void> mkdirAll(Client& c, const std::string& path) {
    // An existing path ends the recursion, which is where "/" and "." stop.
    if (auto st = c.stat(path)) {
        if (st->isDir()) return {};
        return err("not a directory");
    }
    std::string parent = parentPath(path);
    // parentPath of "/" or "." is the path itself, which stops the climb; "a" climbs to ".".
    if (parent != cleanPath(path)) {
        if (auto r = mkdirAll(c, parent); !r) return r;
    }
    auto made = c.mkdir(path);
    if (made) return {};
    // Someone else may have made it meanwhile.
    if (auto st = c.lstat(path); st && st->isDir()) return {};
    return made;
}

Result<void> removeTree(Client& c, const std::string& dir) {
    // Children are removed first because RMDIR only takes an empty folder.
    auto ents = c.readDir(dir);
    if (!ents) return std::move(ents).takeError();
    for (const auto& e : *ents) {
        std::string child = joinPath(dir, e.name);
        // The listing's attributes describe the entry itself (a link is not followed).
        Result<void> r = e.attrs.isDir() ? removeTree(c, child) : c.remove(child);
        if (!r) return r;
    }
    return c.rmdir(dir);
}

}  // namespace qv::sftp
