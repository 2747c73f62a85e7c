/* The floor the shell is measured against: a bare WebKitGTK window that serves
 * a folder from disk over a plain custom scheme (no table, no policy, no
 * bridge) and answers script messages with a native reply.
 *
 *   vantor-bench-floor <folder>
 *
 * Messages: {op: "nop"} -> null; {op: "json"} -> the same 1 MiB JSON text the
 * shell's bench command answers; {op: "walk", path} -> {files, ms} after adding
 * an inotify watch to every folder below path, as a recursive watcher would;
 * {op: "source", n} -> a string of n bytes.
 * Scheme: POST /sink?path=P writes the body to P and answers its length and the
 * milliseconds its write, fsync and rename took ("N MS"); GET /source?n=N
 * answers N bytes. The page times these raw transfers against the shell's. */
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <ftw.h>
#include <gtk/gtk.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char* g_root;
static GString* g_json;
static int g_inotify = -1;
static long g_walk_files;

/* Must stay byte for byte what bench_json in shell_main.cpp dumps. */
static GString* make_json(void) {
  GString* s = g_string_sized_new(1 << 21);
  g_string_append_c(s, '[');
  for (int i = 0; s->len < (1u << 20); ++i) {
    if (i > 0) g_string_append_c(s, ',');
    g_string_append_printf(s,
                           "{\"id\":%d,\"name\":\"item-%06d\",\"done\":false,\"tags\":[\"alpha\",\"beta\"],"
                           "\"note\":\"lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do\"}",
                           i, i);
  }
  g_string_append_c(s, ']');
  return s;
}

/* n bytes of filler, kept for the next call of the same size so that only the
 * transfer is timed. */
static char* g_filler;
static size_t g_filler_size;
static const char* filler(size_t n) {
  if (g_filler == NULL || g_filler_size != n) {
    g_free(g_filler);
    g_filler = g_malloc(n + 1);
    memset(g_filler, 'a', n);
    g_filler[n] = '\0';
    g_filler_size = n;
  }
  return g_filler;
}

/* The raw write: the body read from WebKit's stream, then written as the shell
 * writes a file (a temporary sibling, fsync, rename over the target named by
 * ?path=). Without a path the body is only counted. */
static void serve_sink(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* q = strstr(uri, "path=");
  char* target = q ? g_uri_unescape_string(q + 5, NULL) : NULL;
  char* temp = target ? g_strconcat(target, ".tmp", NULL) : NULL;
  int fd = temp ? open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  gsize total = 0;
  gint64 disk_us = 0; /* the write, fsync and rename calls alone: the disk's part of the write */
  gboolean ok = temp == NULL || fd >= 0;
  if (body != NULL) {
    char* buffer = g_malloc(1 << 20);
    gsize n = 0;
    while (g_input_stream_read_all(body, buffer, 1 << 20, &n, NULL, NULL) && n > 0) {
      total += n;
      const gint64 t0 = g_get_monotonic_time();
      for (gsize at = 0; fd >= 0 && at < n;) {
        const ssize_t w = write(fd, buffer + at, n - at);
        if (w <= 0) {
          ok = FALSE;
          break;
        }
        at += (gsize)w;
      }
      disk_us += g_get_monotonic_time() - t0;
    }
    g_free(buffer);
    g_object_unref(body);
  }
  if (fd >= 0) {
    const gint64 t0 = g_get_monotonic_time();
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp, target) == 0;
    disk_us += g_get_monotonic_time() - t0;
  }
  g_free(temp);
  g_free(target);
  char* text = ok ? g_strdup_printf("%" G_GSIZE_FORMAT " %.3f", total, (double)disk_us / 1000.0)
                  : g_strdup("write failed");
  GInputStream* stream = g_memory_input_stream_new_from_data(text, (gssize)strlen(text), g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(text), "text/plain");
  g_object_unref(stream);
}

static void serve_source(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* q = strstr(uri, "n=");
  const size_t n = q ? (size_t)g_ascii_strtoull(q + 2, NULL, 10) : 0;
  GBytes* bytes = g_bytes_new(filler(n), n);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, (gint64)n, "application/octet-stream");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

static const char* mime_of(const char* path) {
  const char* dot = strrchr(path, '.');
  if (dot == NULL) return "application/octet-stream";
  if (strcmp(dot, ".html") == 0) return "text/html";
  if (strcmp(dot, ".js") == 0) return "text/javascript";
  if (strcmp(dot, ".css") == 0) return "text/css";
  if (strcmp(dot, ".svg") == 0) return "image/svg+xml";
  if (strcmp(dot, ".json") == 0) return "application/json";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || strcmp(path, "") == 0 || strcmp(path, "/") == 0) path = "/index.html";
  if (strcmp(path, "/sink") == 0) {
    serve_sink(request);
    return;
  }
  if (strcmp(path, "/source") == 0) {
    serve_source(request);
    return;
  }
  GError* error = NULL;
  if (strstr(path, "..") != NULL) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "outside the folder");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  char* file = g_build_filename(g_root, path, NULL);
  char* bytes = NULL;
  gsize size = 0;
  if (!g_file_get_contents(file, &bytes, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime_of(path));
    g_object_unref(stream);
  }
  g_free(file);
}

static int visit(const char* path, const struct stat* st, int kind, struct FTW* ftw) {
  (void)st;
  (void)ftw;
  if (kind == FTW_D) {
    inotify_add_watch(g_inotify, path, IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVE | IN_CLOSE_WRITE);
  } else if (kind == FTW_F) {
    ++g_walk_files;
  }
  return 0;
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)manager;
  (void)data;
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* op_value = jsc_value_object_get_property(value, "op");
  char* op = jsc_value_to_string(op_value);
  g_object_unref(op_value);
  JSCValue* answer = NULL;
  if (strcmp(op, "nop") == 0) {
    answer = jsc_value_new_null(ctx);
  } else if (strcmp(op, "json") == 0) {
    answer = jsc_value_new_string(ctx, g_json->str);
  } else if (strcmp(op, "source") == 0) {
    JSCValue* n_value = jsc_value_object_get_property(value, "n");
    const size_t n = (size_t)jsc_value_to_double(n_value);
    g_object_unref(n_value);
    GBytes* bytes = g_bytes_new_static(filler(n), n);
    answer = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
  } else if (strcmp(op, "walk") == 0) {
    JSCValue* path_value = jsc_value_object_get_property(value, "path");
    char* path = jsc_value_to_string(path_value);
    g_object_unref(path_value);
    if (g_inotify >= 0) close(g_inotify);
    g_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    g_walk_files = 0;
    const gint64 t0 = g_get_monotonic_time();
    nftw(path, visit, 64, FTW_PHYS);
    const double ms = (double)(g_get_monotonic_time() - t0) / 1000.0;
    char* json = g_strdup_printf("{\"files\":%ld,\"ms\":%.3f}", g_walk_files, ms);
    answer = jsc_value_new_from_json(ctx, json);
    g_free(json);
    g_free(path);
  }
  g_free(op);
  if (answer != NULL) {
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  } else {
    webkit_script_message_reply_return_error_message(reply, "unknown op");
  }
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: vantor-bench-floor <folder>\n");
    return 2;
  }
  g_root = argv[1];
  gtk_init(&argc, &argv);
  g_json = make_json();

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, NULL));
  g_object_unref(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
