#include "shell/gtk/script_text.h"

#include <glib.h>

#include <cmath>

namespace qv::gtk {

std::string embedJson(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 16);
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // U+2028 / U+2029 are E2 80 A8 / E2 80 A9 in UTF-8.
        if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
            out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == '<' && i + 1 < in.size() && in[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string receiveScript(const std::vector<std::string>& messages) {
    std::string s = "(function(b){if(!b||typeof b.receive!=='function')return;";
    for (const auto& m : messages) {
        s += "try{b.receive(";
        s += embedJson(m);
        s += ")}catch(e){console.error(e)}";
    }
    s += "})(window.__qvBridge);";
    return s;
}

std::vector<std::string> localPathsFromUris(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const auto& u : uris) {
        if (u.empty() || u[0] == '#') continue;
        // g_filename_from_uri takes only "file:" URIs and decodes the %-escapes into the on-disk
        // bytes of the name. It also accepts "file://otherhost/x" and gives "/x": a different
        // file on this machine. A host part is accepted only when it names this machine.
        gchar* host = nullptr;
        gchar* fn = g_filename_from_uri(u.c_str(), &host, nullptr);
        bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
        if (fn && local) paths.emplace_back(fn);
        g_free(fn);
        g_free(host);
    }
    return paths;
}

int toPagePixels(double widgetPixels, double zoom) {
    if (!(zoom > 0) || !std::isfinite(zoom)) zoom = 1.0;
    return static_cast<int>(std::floor(widgetPixels / zoom));
}

}  // namespace qv::gtk
