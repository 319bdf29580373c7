// The reference for the window's memory in bench/footprint: the smallest desktop program of the
// same web-view class, a GTK window with a WebKitGTK view on a one-line page and every setting at
// its default.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 840);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(view, "<!doctype html><title>Hello</title><h1>Hello, world</h1>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
