// The program's icon, drawn at start from the one SVG of the mark laid into the executable.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

namespace qv::gtk {

// The mark's SVG source as laid into the executable.
std::string_view iconSvg();

// GdkPixbufs of the mark at 256, 128, 64, 48, 32 and 16 pixels, largest first; the caller frees
// the list with g_list_free_full(list, g_object_unref). nullptr when the SVG loader is missing.
GList* appIconList();

}  // namespace qv::gtk
