// The built page (frontend/dist), laid into the executable at build time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct PageAsset {
    const char* path;  // URL path, e.g. "/index.html", "/assets/index-abc.js"
    const unsigned char* data;
    std::size_t size;
};

const std::vector<PageAsset>& pageAssets();

// The asset for a URL path ("/" means "/index.html"), or nullptr.
const PageAsset* findPageAsset(std::string_view path);

// Content type by file extension, for the custom scheme and the HTTP server alike.
std::string mimeTypeFor(std::string_view path);

}  // namespace qv
