/*
 * Gives the SVG bytes laid into the executable and renders them into a list of pixbufs at fixed
 * square sizes, largest first. Each size gets a fresh loader that decodes the whole SVG scaled to
 * that size.
 */
#include "shell/gtk/icon.h"

// The build passes the SVG's absolute path as QV_ICON_SVG and rebuilds this file when it changes.
asm(".section .rodata\n.balign 16\nqv_icon_svg:\n.incbin \"" QV_ICON_SVG "\"\nqv_icon_svg_end:\n.byte 0\n.previous");
extern "C" const char qv_icon_svg[];
extern "C" const char qv_icon_svg_end[];

namespace qv::gtk {

// The length is the distance between the two labels, so the NUL byte placed after the end label is
// not counted.
std::string_view iconSvg() { return {qv_icon_svg, static_cast<size_t>(qv_icon_svg_end - qv_icon_svg)}; }

GList* appIconList() {
    static const int kSizes[] = {256, 128, 64, 48, 32, 16};
    auto svg = iconSvg();
    GList* out = nullptr;
    for (int size : kSizes) {
        GError* e = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &e);
        if (!loader) {
            g_clear_error(&e);
            // A missing SVG loader fails for every size alike, so the loop stops and returns the
            // list built so far, which is nullptr when the first size already fails.
            break;
        }
        gdk_pixbuf_loader_set_size(loader, size, size);
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &e) &&
                  gdk_pixbuf_loader_close(loader, &e);
        if (ok) {
            // The loader owns its pixbuf and is unreferenced below, so the list takes a reference
            // of its own.
            if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) out = g_list_append(out, g_object_ref(pb));
        } else {
            // When the write fails, the close above is skipped, so the loader is closed here and
            // that error is ignored.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_clear_error(&e);
        g_object_unref(loader);
    }
    return out;
}

}  // namespace qv::gtk
