/* The baseline for the shell benchmark: a plain GTK 3 window with a WebKitGTK 4.1
 * view of a trivial page, nothing else.
 *
 *   bare_webview              shows the page (900 x 700, body #09090b) until killed
 *   bare_webview roundtrip    the page times round trips over a bare script-message
 *                             handler that answers at once on the UI thread, prints
 *                             the result as one JSON line and exits
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title>"
    "<style>html,body{margin:0;height:100%;background:#09090b;color:#e4e4e7;font:14px sans-serif}</style>"
    "</head><body><p style=\"padding:20px\">bare</p></body></html>";

/* Same loops as the benchmark runs against the program's bridge. */
static const char *kRoundTripPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body><script>\n"
    "const h = window.webkit.messageHandlers.bench;\n"
    "const call = (v) => h.postMessage(JSON.stringify(v)).then((t) => JSON.parse(t));\n"
    "async function loop(ms, payload) { let n = 0; const end = performance.now() + ms;\n"
    "  while (performance.now() < end) { await call(payload); n++; } return n; }\n"
    "async function run() {\n"
    "  await loop(300, 'x');\n"
    "  const seq = await loop(2000, 'x') / 2;\n"
    "  const par = (await Promise.all(Array.from({ length: 16 }, () => loop(2000, 'x')))).reduce((a, b) => a + b) / 2;\n"
    "  const big = await loop(2000, 'y'.repeat(65536)) / 2;\n"
    "  window.webkit.messageHandlers.result.postMessage(JSON.stringify({ sequential: seq, parallel16: par, payload64k: big }));\n"
    "}\n"
    "run();\n"
    "</script></body></html>";

static gboolean on_bench(WebKitUserContentManager *m, JSCValue *value, WebKitScriptMessageReply *reply, gpointer d) {
    char *s = jsc_value_to_string(value);
    JSCValue *out = jsc_value_new_string(jsc_value_get_context(value), s);
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
    g_free(s);
    return TRUE;
}

static void on_result(WebKitUserContentManager *m, WebKitJavascriptResult *result, gpointer d) {
    char *s = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("%s\n", s);
    fflush(stdout);
    g_free(s);
    gtk_main_quit();
}

int main(int argc, char **argv) {
    gboolean roundtrip = argc > 1 && strcmp(argv[1], "roundtrip") == 0;
    gtk_init(&argc, &argv);
    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "bare");
    gtk_window_set_default_size(GTK_WINDOW(win), 900, 700);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    if (roundtrip) {
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", NULL);
        g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_bench), NULL);
        webkit_user_content_manager_register_script_message_handler(ucm, "result");
        g_signal_connect(ucm, "script-message-received::result", G_CALLBACK(on_result), NULL);
    }
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
    g_object_unref(ucm);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), roundtrip ? kRoundTripPage : kPage, NULL);
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
