// Records of remote files exchanged with the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

namespace qv {

struct FileEntry {
    std::string name;
    int64_t size = 0;
    std::string mode, perm;
    bool isDir = false, isLink = false;
    int64_t mtime = 0;
    uint32_t uid = 0, gid = 0;
    std::string target;  // left out of the JSON when empty
};

struct DirList {
    std::string path;
    std::vector<FileEntry> entries;
};

struct TextFile {
    std::string content, encoding;
    int64_t size = 0;
};

void to_json(json& j, const FileEntry& e);
void to_json(json& j, const DirList& d);
void to_json(json& j, const TextFile& t);

}  // namespace qv
