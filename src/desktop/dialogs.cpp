// The page's five native dialogs: a file or folder chooser, a save dialog, a message, a yes/no
// question and a confirmation. Each runs without blocking the main loop and answers when closed.
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell.h"

namespace desktop {
namespace {

using nlohmann::json;

std::string text_option(const json& options, const char* key) {
  if (!options.is_object()) return {};
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: a missing key, "true" in quotes or 1 reads as false.
bool flag_option(const json& options, const char* key) {
  if (!options.is_object()) return false;
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Chosen file names may hold bytes that are not UTF-8. The default handler would throw on them,
// out of a GTK callback; this one writes U+FFFD in their place.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Lives on the heap from run_chooser() until the response handler has called done and deleted it.
struct ChooserJob {
  std::function<void(app::Outcome)> done;
  bool multiple = false;
  bool saving = false;
};

// filters: [{name, extensions: ["jpg", ...]}]
void add_filters(GtkFileChooser* chooser, const json& options) {
  if (!options.is_object()) return;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array()) {
      for (const auto& e : *exts) {
        if (!e.is_string()) continue;
        const std::string ext = e.get<std::string>();
        // Patterns are case-sensitive, so an extension goes in as written and in capitals: "jpg"
        // gives "*.jpg" and "*.JPG", while "*" is added once, as it stands.
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
        gchar* upper = g_ascii_strup(ext.c_str(), -1);
        if (ext != "*") gtk_file_filter_add_pattern(filter, (std::string("*.") + upper).c_str());
        g_free(upper);
      }
    }
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// An existing folder is opened in either mode; any other path is taken as a file. When saving,
// "/books/cover.jpg" opens "/books", if that folder exists, and proposes the name "cover.jpg",
// which need not exist yet. When opening, the file itself is preselected.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (saving) {
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// Answers with JSON text: null when cancelled, an array of paths when several may be chosen (even
// if only one was), else a single string. Cancelling counts as success, not as an error. Job and
// dialog are released last, since the answer is read from one and sent through the other.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<ChooserJob*>(data);
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (job->multiple) {
      answer = json::array();
      // GTK hands over both the list and its strings, so both are freed.
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) answer.push_back(static_cast<char*>(n->data));
      g_slist_free_full(names, g_free);
    } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      answer = name;
      g_free(name);
    }
  }
  job->done({true, dump(answer)});
  delete job;
  g_object_unref(dialog);
}

void run_chooser(const json& options, bool saving, std::function<void(app::Outcome)> done) {
  // Saving picks one file name, so the page's "directory" and "multiple" are ignored then.
  const bool directory = !saving && flag_option(options, "directory");
  const GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = text_option(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), GTK_WINDOW(shell().window), action,
      saving ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  auto* job = new ChooserJob{std::move(done), !saving && flag_option(options, "multiple"), saving};
  gtk_file_chooser_set_select_multiple(chooser, job->multiple);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  set_default_path(chooser, text_option(options, "defaultPath"), saving);
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  if (selftest_active()) {
    // Test-only: the self-test cancels the chooser once it is up.
    g_timeout_add(200, [](gpointer d) -> gboolean {
      // Hiding a native dialog emits no response, so one is sent by hand; the usual handler then
      // answers null and frees job and dialog.
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(d));
      g_signal_emit_by_name(d, "response", GTK_RESPONSE_CANCEL);
      return G_SOURCE_REMOVE;
    }, dialog);
  }
}

struct MessageJob {
  std::function<void(app::Outcome)> done;
  bool answers_bool = false;
};

// Only Yes or OK is affirmative: No, Cancel and closing the dialog's window answer false. A plain
// message answers null whichever way it is closed.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<MessageJob*>(data);
  const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
  job->done({true, job->answers_bool ? (yes ? "true" : "false") : "null"});
  delete job;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void run_message(const json& options, GtkButtonsType buttons, bool answers_bool,
                 std::function<void(app::Outcome)> done) {
  const std::string kind = text_option(options, "kind");
  // A kind given by the page wins over the default: a question with kind "warning" shows as a
  // warning, one without a kind as a question.
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                              : answers_bool    ? GTK_MESSAGE_QUESTION
                                                : GTK_MESSAGE_INFO;
  // The text goes in as an argument to "%s", so the percent sign in "50% done" is not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(shell().window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type, buttons, "%s", text_option(options, "message").c_str());
  const std::string title = text_option(options, "title");
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? g_get_application_name() : title.c_str());
  auto* job = new MessageJob{std::move(done), answers_bool};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), job);
  gtk_widget_show(dialog);
  if (selftest_active()) {
    // Test-only: the self-test presses the affirmative button once the dialog is up.
    const gint affirmative = buttons == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_YES : GTK_RESPONSE_OK;
    // A lambda turned into a C callback cannot capture, so the answer travels on the dialog
    // itself.
    g_object_set_data(G_OBJECT(dialog), "qp-selftest-answer", GINT_TO_POINTER(affirmative));
    g_timeout_add(200, [](gpointer d) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(d), GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "qp-selftest-answer")));
      return G_SOURCE_REMOVE;
    }, dialog);
  }
}

}  // namespace

// For a known operation done is kept until the dialog closes, after this function has returned; an
// unknown one is answered at once, as a failure. Options that are not an object act as if none
// were given.
void run_dialog(const std::string& operation, const json& options,
                std::function<void(app::Outcome)> done) {
  if (operation == "open") return run_chooser(options, false, std::move(done));
  if (operation == "save") return run_chooser(options, true, std::move(done));
  if (operation == "message") return run_message(options, GTK_BUTTONS_OK, false, std::move(done));
  if (operation == "ask") return run_message(options, GTK_BUTTONS_YES_NO, true, std::move(done));
  if (operation == "confirm") return run_message(options, GTK_BUTTONS_OK_CANCEL, true, std::move(done));
  done({false, "Dialog operation " + operation + " is not allowed"});
}

}  // namespace desktop
