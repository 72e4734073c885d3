// The window itself: the web view, the custom scheme that serves the page, the script message
// bridge, file drops and the Shell methods. Separated from runWindow so that tests can run it with
// a page and a message handler of their own.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/gtk/desktop.h"
#include "shell/gtk/loop_gate.h"
#include "shell/page_assets.h"
#include "shell/shell.h"

namespace qv::gtk {

// Where the page lives. Only this origin may navigate the view or talk to the bridge.
extern const char* const kPageScheme;  // "quorvel"
extern const char* const kPageOrigin;  // "quorvel://app"
extern const char* const kPageURL;     // "quorvel://app/index.html"

struct WindowOptions {
    // The page's files by URL path ("/" is "/index.html").
    std::function<const PageAsset*(std::string_view path)> findAsset = findPageAsset;
    // One message the page posted; `reply` may be called later, from any thread.
    std::function<void(std::string text, std::function<void(std::string)> reply)> onMessage;
    // Called on the loop when the user closes the window (before it is destroyed).
    std::function<void()> onClose;
    // Where the view keeps its local storage; empty keeps nothing beyond the process.
    std::string webDataDir;
    std::string webCacheDir;
};

class WebWindow final : public Shell {
public:
    // On the GTK thread, after gtk_init.
    explicit WebWindow(WindowOptions o);
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    // Loads the page and shows the window (maximised).
    void show();
    // On the loop: closes the gate (pending dialogs and waits end), closes dialogs, destroys the
    // window. Idempotent.
    void close();

    // Queues one JSON text for window.__qvBridge.receive. Any thread.
    void send(std::string jsonText);

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    LoopGate& gate() { return gate_; }

    // Shell
    void emit(const std::string& name, const json& payload) override;
    void onFileDrop(DropHandler handler) override;
    Result<std::string> openFile(const DialogOptions& o) override { return services_.openFile(o); }
    Result<std::vector<std::string>> openFiles(const DialogOptions& o) override { return services_.openFiles(o); }
    Result<std::string> openDir(const DialogOptions& o) override { return services_.openDir(o); }
    Result<std::string> saveFile(const DialogOptions& o) override { return services_.saveFile(o); }
    Result<void> setClipboard(const std::string& text) override { return services_.setClipboard(text); }
    Result<std::string> clipboard() override { return services_.clipboard(); }
    void openURL(const std::string& url) override { services_.openURL(url); }

private:
    static void onSchemeRequest(WebKitURISchemeRequest* req, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
    static void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean onDragMotion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
    static void onDragLeave(GtkWidget* w, GdkDragContext* ctx, guint time, gpointer self);
    static gboolean onDragDrop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self);
    static void onDragData(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data, guint info,
                           guint time, gpointer self);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);

    bool showsOurPage() const;
    void dispatchPageDrag(const char* type, double x, double y);
    void flushOutgoing();

    WindowOptions opts_;
    LoopGate gate_;
    DesktopServices services_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    bool closed_ = false;

    // Loop thread only: a drag of files from outside is over the view; a drop waits for its data.
    bool filesOver_ = false;
    GdkDragContext* dropCtx_ = nullptr;
    double dropX_ = 0, dropY_ = 0;

    std::mutex dropMu_;
    DropHandler dropHandler_;

    std::mutex outMu_;
    std::deque<std::string> outgoing_;
    bool flushQueued_ = false;
};

}  // namespace qv::gtk
