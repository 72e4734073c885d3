// Remote file operations built from SFTP requests: listings for the file panel, folders with
// their parents, deleting trees, and the path and mode texts the page shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "sftp/client.h"
#include "sftp/types.h"

namespace qv::sftp {

// Lexical clean of a slash path: duplicate slashes collapsed, "." elements dropped, each ".."
// removes the element before it, ".." at the root dropped, no trailing slash; "" gives ".".
std::string cleanPath(const std::string& p);
// dir + "/" + name, cleaned.
std::string joinPath(const std::string& dir, const std::string& name);
// The folder holding `p` (cleaned first): "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string parentPath(const std::string& p);

// "drwxr-xr-x", "Lrwxrwxrwx", "dtrwxrwxrwx", "Dcrw-rw-rw-" ... from the POSIX mode bits.
std::string modeString(uint32_t mode);
// The nine permission bits as four octal digits: "0755".
std::string permString(uint32_t mode);

// The remote folders a delete refuses; `cleaned` must come from cleanPath().
bool isProtectedDir(const std::string& cleaned);

// An SFTP failure turned into the sentence the page shows, naming `path`.
Error sftpErr(const std::string& errText, const std::string& path);

// Lower-cases UTF-8 text with the Unicode simple case mapping (bytes that are not UTF-8 stay).
std::string lowerUtf8(const std::string& s);
// Folders (links to folders included) first, then by lower-cased name, byte order.
void sortEntries(std::vector<FileEntry>& entries);

// REALPATH of `path` ("" is "."), its entries with links resolved for `target` and `isDir`,
// sorted. Errors are already sentences (sftpErr).
Result<DirList> listDir(Client& c, const std::string& path);

// Makes `path` and its missing parents, top down. Succeeds when a folder stands there already;
// fails when something else does.
Result<void> mkdirAll(Client& c, const std::string& path);

// Deletes the folder `dir` with everything below it (sub-folders first, in listing order);
// stops at the first failure, leaving what was removed removed. Links are removed, never
// followed.
Result<void> removeTree(Client& c, const std::string& dir);

}  // namespace qv::sftp
