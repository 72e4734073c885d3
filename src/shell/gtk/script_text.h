// Turns bridge messages (replies and events, each a JSON text) into the script that hands them to
// the page, and the page's dropped-file URI list into local paths. No GTK here: these are the
// parts of the window whose mistakes would be silent, so they are kept testable on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::gtk {

// A JSON text made safe to stand as an expression inside a script: U+2028 and U+2029 (legal in
// JSON strings, line terminators to older script parsers) become \u escapes, and "</" becomes
// "<\/" so that the text can never close a script element it might be pasted into. Both can
// only occur inside JSON strings, where the escapes mean the same characters.
std::string embedJson(std::string_view jsonText);

// One script that delivers every message, in order, to window.__qvBridge.receive. A message the
// page throws on does not stop the ones after it; before the page has set up its bridge the
// messages are dropped.
std::string receiveScript(const std::vector<std::string>& messages);

// The local paths of a text/uri-list drop: "file:" URIs decoded to file names, comment lines and
// other schemes (a link dragged from a browser) and files on other hosts skipped, order kept.
std::vector<std::string> localPathsFromUris(const std::vector<std::string>& uris);

// The drop point in page (CSS) pixels: widget pixels divided by the view's zoom level.
int toPagePixels(double widgetPixels, double zoom);

}  // namespace qv::gtk
