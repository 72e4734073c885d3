/*
 * Finds an embedded page file by exact URL path with a linear scan, and picks a content type from
 * the path's ending; text types carry a UTF-8 charset.
 */
#include "shell/page_assets.h"

namespace qv {

const PageAsset* findPageAsset(std::string_view path) {
    // An empty path and "/" both mean the index page; any other path must match exactly, case
    // included.
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& a : pageAssets()) {
        if (path == a.path) return &a;
    }
    return nullptr;
}

std::string mimeTypeFor(std::string_view path) {
    auto ends = [&](std::string_view s) {
        return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".json")) return "application/json";
    // Anything unmatched, including a path with no extension, gets the generic binary type.
    return "application/octet-stream";
}

}  // namespace qv
