#pragma once
// The native dialogs the page may open: files and folders through
// GtkFileChooserNative, messages through a GTK message box.

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/request.hpp"

namespace pixmoor::shell::gtk {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The options the page passes to "open", "save" and "message".
struct DialogOptions {
  std::string title;
  std::string message;         // message only
  std::string level = "info";  // message only: "info", "warning" or "error"
  std::string buttons = "Ok";  // message only: "Ok", "OkCancel" or "YesNo"
  bool directory = false;      // open only
  bool multiple = false;       // open only
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};

// Reads the page's options; a value of the wrong type is refused with a text
// that names it.
std::expected<DialogOptions, std::string> parse_dialog_options(std::string_view kind,
                                                               const nlohmann::json& options);

// A pattern that matches files ending in "." and the extension in any letter
// case, since file systems here tell "A.CLGP" from "a.clgp". "*" matches all.
std::string extension_pattern(std::string_view extension);

// Shows the dialog over parent and answers through reply once it closes: the
// chosen path (a list of paths for a multiple open), true or false for a
// message, null when cancelled.
void show_dialog(GtkWindow* parent, std::string_view kind, const DialogOptions& options,
                 Reply reply);

// A modal message box; done receives whether the user confirmed it.
void show_message(GtkWindow* parent, const DialogOptions& options, std::function<void(bool)> done);

}  // namespace pixmoor::shell::gtk
