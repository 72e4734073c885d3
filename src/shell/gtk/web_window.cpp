#include "shell/gtk/web_window.h"

#include <libsoup/soup.h>

#include <cstring>

#include "app/bridge.h"
#include "shell/gtk/icon.h"
#include "shell/gtk/script_text.h"

namespace qv::gtk {

const char* const kPageScheme = "quorvel";
const char* const kPageOrigin = "quorvel://app";
const char* const kPageURL = "quorvel://app/index.html";

namespace {

// Background shown before the page paints, so the window never flashes white.
constexpr GdkRGBA kBackground{15 / 255.0, 17 / 255.0, 21 / 255.0, 1.0};

// Scripts run on the loop; a burst of terminal output is handed over in slices of about this
// size so that input and painting get their turn between them.
constexpr size_t kScriptSlice = 512 * 1024;

bool isPageURI(const char* uri) {
    if (!uri) return false;
    size_t n = std::strlen(kPageOrigin);
    return std::strncmp(uri, kPageOrigin, n) == 0 && uri[n] == '/';
}

std::string mimeOnly(const std::string& type) { return type.substr(0, type.find(';')); }

}  // namespace

WebWindow::WebWindow(WindowOptions o) : opts_(std::move(o)), services_(gate_, [this] { return window_; }) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    WebKitWebsiteDataManager* data =
        opts_.webDataDir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", opts_.webDataDir.c_str(), "base-cache-directory",
                                              opts_.webCacheDir.empty() ? nullptr : opts_.webCacheDir.c_str(),
                                              nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, kPageScheme, onSchemeRequest, this, nullptr);
    // Secure: a secure context (crypto, clipboard API) like https. CORS-enabled: the built page
    // loads its script as a module with the crossorigin attribute, which needs CORS on the scheme.
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kPageScheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::qv", G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "qv");

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                         "settings", settings, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    webkit_web_view_set_background_color(view_, &kBackground);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessGone), this);
    // Connected handlers run before WebKit's own (the signals run last): a drag of files from
    // outside never reaches WebKit's drag and drop handling, drags inside the page still do.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(onDragMotion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(onDragLeave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(onDragDrop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(onDragData), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);  // keep our pointer valid until the destructor
    gtk_window_set_title(window_, "Quorvel 安全终端");
    gtk_window_set_default_size(window_, 1200, 740);
    GdkGeometry geo{};
    geo.min_width = 900;
    geo.min_height = 560;
    gtk_window_set_geometry_hints(window_, nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    if (GList* icons = appIconList()) {
        gtk_window_set_icon_list(window_, icons);
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
    }
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #0F1115; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
}

WebWindow::~WebWindow() {
    close();
    if (window_) g_object_unref(window_);
    if (context_) g_object_unref(context_);
}

void WebWindow::show() {
    webkit_web_view_load_uri(view_, kPageURL);
    gtk_window_maximize(window_);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebWindow::close() {
    if (closed_) return;
    closed_ = true;
    gate_.close();
    services_.cancelDialogs();
    if (dropCtx_) {
        g_object_unref(dropCtx_);
        dropCtx_ = nullptr;
    }
    gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean WebWindow::onDelete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<WebWindow*>(p);
    if (self->opts_.onClose) self->opts_.onClose();
    self->close();
    return TRUE;  // close() destroyed it already
}

// ---- the page ---------------------------------------------------------------------------------

void WebWindow::onSchemeRequest(WebKitURISchemeRequest* req, gpointer p) {
    auto* self = static_cast<WebWindow*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    const PageAsset* a = nullptr;
    if (isPageURI(uri)) a = self->opts_.findAsset(webkit_uri_scheme_request_get_path(req));
    if (!a) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page");
        webkit_uri_scheme_request_finish_error(req, e);
        g_error_free(e);
        return;
    }
    // The assets live in the executable's read-only data for the whole run: no copy, no free.
    GInputStream* in = g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(a->size));
    std::string type = mimeTypeFor(a->path);
    webkit_uri_scheme_response_set_content_type(resp, mimeOnly(type).c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", type.c_str());  // carries the charset
    soup_message_headers_append(h, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership of h
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(in);
}

gboolean WebWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
    switch (t) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        // The view shows the embedded page and nothing else: links go out only through OpenURL.
        if (isPageURI(uri))
            webkit_policy_decision_use(d);
        else
            webkit_policy_decision_ignore(d);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(d);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Never turn a response into a download.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(d))) {
            webkit_policy_decision_ignore(d);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

gboolean WebWindow::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Keep the editing items; drop everything that would navigate, download or open a window.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            break;
        default:
            if (!webkit_context_menu_item_is_separator(item)) webkit_context_menu_remove(menu, item);
            break;
        }
    }
    g_list_free(items);
    // Separators left at the ends or side by side are noise.
    bool lastWasSep = true;
    GList* rest = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = rest; l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        bool sep = webkit_context_menu_item_is_separator(item);
        if (sep && (lastWasSep || !l->next)) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        lastWasSep = sep;
    }
    g_list_free(rest);
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: show no menu at all
}

void WebWindow::onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
    // A crashed renderer leaves a blank window; start the page again (it asks Status and shows
    // the unlock screen; the core's sessions are still there).
    auto* self = static_cast<WebWindow*>(p);
    if (!self->closed_) webkit_web_view_load_uri(self->view_, kPageURL);
}

bool WebWindow::showsOurPage() const { return isPageURI(webkit_web_view_get_uri(view_)); }

// ---- the bridge -------------------------------------------------------------------------------

void WebWindow::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
    auto* self = static_cast<WebWindow*>(p);
    if (self->closed_ || !self->showsOurPage() || !self->opts_.onMessage) return;
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    if (!jsc_value_is_string(v)) return;
    gchar* s = jsc_value_to_string(v);
    std::string text(s ? s : "");
    g_free(s);
    self->opts_.onMessage(std::move(text), [self](std::string reply) { self->send(std::move(reply)); });
}

void WebWindow::send(std::string jsonText) {
    std::lock_guard lk(outMu_);
    outgoing_.push_back(std::move(jsonText));
    if (flushQueued_) return;
    flushQueued_ = gate_.post([this] { flushOutgoing(); });
    if (!flushQueued_) outgoing_.clear();  // the window is gone
}

void WebWindow::flushOutgoing() {
    std::vector<std::string> batch;
    {
        std::lock_guard lk(outMu_);
        size_t bytes = 0;
        while (!outgoing_.empty() && (batch.empty() || bytes + outgoing_.front().size() <= kScriptSlice)) {
            bytes += outgoing_.front().size();
            batch.push_back(std::move(outgoing_.front()));
            outgoing_.pop_front();
        }
        flushQueued_ = !outgoing_.empty() && gate_.post([this] { flushOutgoing(); });
        if (!flushQueued_) outgoing_.clear();
    }
    if (closed_ || batch.empty()) return;
    std::string script = receiveScript(batch);
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebWindow::emit(const std::string& name, const json& payload) { send(eventMessage(name, payload)); }

// ---- file drops -------------------------------------------------------------------------------

void WebWindow::onFileDrop(DropHandler handler) {
    std::lock_guard lk(dropMu_);
    dropHandler_ = std::move(handler);
}

namespace {

// A drag of files from another program. A drag that started inside the page (a splitter, a row)
// is the page's own business and stays with WebKit.
bool isOutsideFileDrag(GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx)) return false;
    return g_list_find(gdk_drag_context_list_targets(ctx), gdk_atom_intern_static_string("text/uri-list"));
}

}  // namespace

// Files dragged in from outside are kept away from WebKit altogether: it would load a dropped
// file into the view, or paste its address into whatever field lies under the pointer, and it
// shows such a drag to the page as "text/uri-list" rather than as files. The page gets a
// dragenter and a dragleave whose dataTransfer carries "Files" (to show where a drop will go),
// and the drop itself arrives through the bridge as paths.
gboolean WebWindow::onDragMotion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
    auto* self = static_cast<WebWindow*>(p);
    if (!isOutsideFileDrag(ctx)) return FALSE;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    if (!self->filesOver_) {
        g_debug("files dragged over the page at %d,%d", x, y);
        self->filesOver_ = true;
        self->dispatchPageDrag("dragenter", x, y);
    }
    return TRUE;
}

void WebWindow::onDragLeave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer p) {
    auto* self = static_cast<WebWindow*>(p);
    if (!self->filesOver_ || !isOutsideFileDrag(ctx)) return;
    // GTK sends this before a drop too; the page hides its drop hints either way.
    self->filesOver_ = false;
    self->dispatchPageDrag("dragleave", -1, -1);
    g_signal_stop_emission_by_name(w, "drag-leave");
}

void WebWindow::dispatchPageDrag(const char* type, double x, double y) {
    double zoom = webkit_web_view_get_zoom_level(view_);
    std::string script = std::string("(function(t,x,y){var d=document,el=(x>=0&&d.elementFromPoint(x,y))||d.body||"
                                     "d.documentElement;if(!el)return;var dt=null;try{dt=new DataTransfer();"
                                     "dt.items.add(new File([],'drop'))}catch(e){}try{el.dispatchEvent(new "
                                     "DragEvent(t,{bubbles:true,cancelable:true,composed:true,clientX:x,clientY:y,"
                                     "dataTransfer:dt}))}catch(e){console.error(e)}})('") +
                         type + "'," + std::to_string(x < 0 ? -1 : toPagePixels(x, zoom)) + "," +
                         std::to_string(y < 0 ? -1 : toPagePixels(y, zoom)) + ");";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

gboolean WebWindow::onDragDrop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer p) {
    auto* self = static_cast<WebWindow*>(p);
    if (!isOutsideFileDrag(ctx)) return FALSE;
    GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
    if (self->dropCtx_) g_object_unref(self->dropCtx_);
    self->dropCtx_ = GDK_DRAG_CONTEXT(g_object_ref(ctx));
    self->dropX_ = x;
    self->dropY_ = y;
    g_debug("files dropped at %d,%d", x, y);
    gtk_drag_get_data(w, ctx, uriList, time);
    return TRUE;
}

void WebWindow::onDragData(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                           gpointer p) {
    auto* self = static_cast<WebWindow*>(p);
    if (ctx != self->dropCtx_) return;  // data WebKit asked for while the drag moved over the page
    g_signal_stop_emission_by_name(w, "drag-data-received");
    g_object_unref(self->dropCtx_);
    self->dropCtx_ = nullptr;

    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(data)) {
        for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
        g_strfreev(list);
    }
    auto paths = localPathsFromUris(uris);
    g_debug("drop data: %zu URIs, %zu local paths", uris.size(), paths.size());
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    if (paths.empty()) return;

    double zoom = webkit_web_view_get_zoom_level(self->view_);
    int px = toPagePixels(self->dropX_, zoom);
    int py = toPagePixels(self->dropY_, zoom);
    DropHandler h;
    {
        std::lock_guard lk(self->dropMu_);
        h = self->dropHandler_;
    }
    if (h) h(px, py, paths);
}

}  // namespace qv::gtk
