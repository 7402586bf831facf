// Preloaded into zenity: records every text it hands GTK for a label, a
// window title or a button, after zenity's own processing, one record
// "function<TAB>text<NUL>" each, to the file named by GTK_LABEL_LOG.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static void record(const char *function, const char *text) {
  const char *path = getenv("GTK_LABEL_LOG");
  FILE *f = path ? fopen(path, "a") : NULL;
  if (!f) return;
  fprintf(f, "%s\t%s", function, text ? text : "");
  fputc(0, f);
  fclose(f);
}

#define RECORD_SETTER(name)                                        \
  void name(void *widget, const char *text) {                      \
    static void (*real)(void *, const char *);                     \
    if (!real) real = (void (*)(void *, const char *))dlsym(RTLD_NEXT, #name); \
    record(#name, text);                                           \
    real(widget, text);                                            \
  }

RECORD_SETTER(gtk_label_set_text)
RECORD_SETTER(gtk_label_set_markup)
RECORD_SETTER(gtk_label_set_text_with_mnemonic)
RECORD_SETTER(gtk_label_set_markup_with_mnemonic)
RECORD_SETTER(gtk_button_set_label)
RECORD_SETTER(gtk_window_set_title)

void *gtk_dialog_add_button(void *dialog, const char *text, int response) {
  static void *(*real)(void *, const char *, int);
  if (!real) real = (void *(*)(void *, const char *, int))dlsym(RTLD_NEXT, "gtk_dialog_add_button");
  record("gtk_dialog_add_button", text);
  return real(dialog, text, response);
}
