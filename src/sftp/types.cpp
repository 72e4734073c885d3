/*
 * Turns the remote file records into JSON objects for the page, one key per field; a directory
 * listing nests each entry through the FileEntry conversion.
 */
#include "sftp/types.h"

namespace qv {

void to_json(json& j, const FileEntry& e) {
    j = json::object();
    j["name"] = e.name;
    j["size"] = e.size;
    j["mode"] = e.mode;
    j["perm"] = e.perm;
    j["isDir"] = e.isDir;
    j["isLink"] = e.isLink;
    j["mtime"] = e.mtime;
    j["uid"] = e.uid;
    j["gid"] = e.gid;
    // The target key exists only when the target is non-empty, so the page must treat an absent
    // key as no link target.
    if (!e.target.empty()) j["target"] = e.target;
}

void to_json(json& j, const DirList& d) {
    j = json::object();
    j["path"] = d.path;
    j["entries"] = json::array();
    for (const auto& e : d.entries) j["entries"].push_back(e);
}

void to_json(json& j, const TextFile& t) {
    j = json::object();
    j["content"] = t.content;
    j["encoding"] = t.encoding;
    j["size"] = t.size;
}

}  // namespace qv
