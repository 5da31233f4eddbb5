/*
 * Turns the page's JSON options into native GTK dialogs and hands the outcome back through a
 * callback. parse_dialog_options checks the JSON and fills a DialogOptions, which show_dialog uses
 * to build a file chooser or passes on to show_message. Both dialogs are shown without waiting:
 * the state needed to answer goes to the heap with the signal connection, and the response handler
 * answers first and then releases the dialog.
 */
#include "shell/gtk/dialogs.hpp"

#include <fmt/format.h>

#include <cctype>
#include <memory>

namespace pixmoor::shell::gtk {
namespace {

using nlohmann::json;

std::string wrong_type(std::string_view kind, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `options.{}` for command `plugin:dialog|{}`: expected {}", key,
                     kind, expected);
}

// Copies options[key] into out when it is there; false when it has another type.
template <class T>
bool read(const json& options, const char* key, T& out) {
  // A missing key and an explicit null both count as not given: out keeps its value, so the
  // defaults of DialogOptions survive.
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if (!it->is_string()) {
    return false;
  }
  out = it->get<T>();
  return true;
}

std::expected<std::vector<FileFilter>, std::string> read_filters(std::string_view kind,
                                                                 const json& options) {
  std::vector<FileFilter> filters;
  const auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return filters;
  const auto bad = wrong_type(kind, "filters", "a list of {name, extensions}");
  if (!it->is_array()) return std::unexpected(bad);
  for (const auto& entry : *it) {
    if (!entry.is_object()) return std::unexpected(bad);
    FileFilter filter;
    // The name may be left out and stays empty, but a filter without an extensions array is
    // refused, and one bad entry refuses the whole list.
    if (!read(entry, "name", filter.name)) return std::unexpected(bad);
    const auto extensions = entry.find("extensions");
    if (extensions == entry.end() || !extensions->is_array()) return std::unexpected(bad);
    for (const auto& extension : *extensions) {
      if (!extension.is_string()) return std::unexpected(bad);
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// Dialog state that lives until the user answers.
struct PendingChooser {
  Reply reply;
  // Fixed when the dialog is shown, so the handler knows whether to answer with a list or a single
  // path.
  bool multiple = false;
};

// Takes over a string that GLib allocated: it is copied, then freed with g_free; null becomes an
// empty string.
std::string take_string(gchar* text) {
  std::string value = text ? text : "";
  g_free(text);
  return value;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owning pending here frees it when the handler returns; the dialog is released below, so one
  // response is all it serves.
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Stays null on cancel, and also when GTK has no local path for the chosen file.
  nlohmann::ordered_json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT && pending->multiple) {
    answer = nlohmann::ordered_json::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it; it = it->next)
      answer.push_back(take_string(static_cast<gchar*>(it->data)));
    // Frees the list nodes alone, since take_string has already freed the strings they held.
    g_slist_free(files);
  } else if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(chooser)) answer = take_string(file);
  }
  pending->reply.ok(std::move(answer));
  // Drops the reference from gtk_file_chooser_native_new; the chooser has to live until the paths
  // were read above.
  g_object_unref(dialog);
}

// The folder test comes first, so an existing folder becomes the starting place even when saving.
// A relative name in a save dialog, such as "map.txt", pre-fills the name field; what remains is
// selected as a file.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (saving && !g_path_is_absolute(path.c_str())) {
    gtk_file_chooser_set_current_name(chooser, path.c_str());
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

}  // namespace

std::expected<DialogOptions, std::string> parse_dialog_options(std::string_view kind,
                                                               const json& options) {
  DialogOptions parsed;
  if (options.is_null()) return parsed;
  if (!options.is_object())
    return std::unexpected(fmt::format(
        "invalid args `options` for command `plugin:dialog|{}`: expected an object", kind));
  struct Text {
    const char* key;
    std::string* out;
  };
  // The table pairs each text option with the member it fills, so the loop stops at the first
  // value of the wrong type and can name its key.
  for (const Text& text : {Text{"title", &parsed.title}, Text{"message", &parsed.message},
                           Text{"kind", &parsed.level}, Text{"buttons", &parsed.buttons}})
    if (!read(options, text.key, *text.out))
      return std::unexpected(wrong_type(kind, text.key, "a string"));
  for (const char* key : {"directory", "multiple"})
    if (!read(options, key,
              std::string_view(key) == "directory" ? parsed.directory : parsed.multiple))
      return std::unexpected(wrong_type(kind, key, "a boolean"));
  std::string default_path;
  if (!read(options, "defaultPath", default_path))
    return std::unexpected(wrong_type(kind, "defaultPath", "a string"));
  // An empty path counts as no suggestion, so show_dialog leaves the chooser's own starting place.
  if (!default_path.empty()) parsed.default_path = default_path;
  auto filters = read_filters(kind, options);
  if (!filters) return std::unexpected(filters.error());
  parsed.filters = std::move(*filters);
  return parsed;
}

// Letters become two-letter sets and glob characters one-letter sets: "7z" gives "*.7[zZ]" and
// "a?" gives "*.[aA][?]".
std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (const char c : extension) {
    // The ctype functions need a value in the range of unsigned char; a plain char may be negative
    // for bytes of UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += {'[', static_cast<char>(std::tolower(u)), static_cast<char>(std::toupper(u)), ']'};
    } else if (c == '*' || c == '?' || c == '[' || c == '\\') {
      pattern += {'[', c, ']'};  // taken literally
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void show_dialog(GtkWindow* parent, std::string_view kind, const DialogOptions& options,
                 Reply reply) {
  if (kind == "message") {
    // reply is copied into the callback, since the box is answered after this function has
    // returned.
    return show_message(parent, options, [reply](bool confirmed) { reply.ok(confirmed); });
  }
  const bool saving = kind == "save";
  const GtkFileChooserAction action = saving              ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = !options.title.empty() ? options.title.c_str()
                      : saving               ? "Save"
                      : options.directory    ? "Choose a folder"
                                             : "Open";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // A save dialog names one file, so multiple is ignored there and the answer stays a single path.
  const bool multiple = !saving && options.multiple;
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.directory) {
    for (const auto& filter : options.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const auto& extension : filter.extensions)
        gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
      gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
  }
  if (options.default_path) set_default_path(chooser, *options.default_path, saving);
  auto* pending = new PendingChooser{std::move(reply), multiple};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void show_message(GtkWindow* parent, const DialogOptions& options, std::function<void(bool)> done) {
  // A level or buttons text not named here falls back to an information box with a single OK
  // button.
  const GtkMessageType type = options.level == "warning" ? GTK_MESSAGE_WARNING
                              : options.level == "error" ? GTK_MESSAGE_ERROR
                                                         : GTK_MESSAGE_INFO;
  const GtkButtonsType buttons = options.buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                 : options.buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                                               : GTK_BUTTONS_OK;
  // The text is shown as it is: no markup from the page is interpreted.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
      "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  using Done = std::function<void(bool)>;
  // The handler is a plain function, so done travels as heap data that the destroy notifier
  // deletes when the connection goes.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        const Done& done = *static_cast<Done*>(data);
        // Destroying the dialog frees `done`; answer first.
        done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace pixmoor::shell::gtk
