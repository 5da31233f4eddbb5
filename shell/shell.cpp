/*
 * Carries calls from a page to the code that answers them, and events back to the pages. Builder
 * collects the plugins, state, hooks and launch key, and build() checks the context and makes a
 * Shell from them. The host calls ready(), which attaches it to the shared AppHandle before the
 * setup hook runs, then passes calls to route(). There the key is checked first; "plugin:"
 * commands go through the permission lists to the built-in modules, and other commands go to the
 * program's handler. Answers return through Reply, while AppHandle::emit finds the listening
 * windows and gives the payload to the host.
 */
#include "shell/shell.hpp"

#include <brotli/decode.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/app_data.hpp"
#include "platform/executable.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "shell/args.hpp"
#include "shell/z85.hpp"

namespace pixmoor::shell {

// The demangler returns a malloc'd buffer, so the text is copied before free(). If demangling
// fails, the mangled name is returned instead.
std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name ? name : type.name();
  std::free(name);
  return text;
}

// ---- SemVer, context -------------------------------------------------------

std::string SemVer::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Takes exactly three decimal numbers joined by dots: "1.20.3" gives 1, 20 and 3, while "1.2",
// "1.02.3" and "1.2.3-beta" throw std::invalid_argument.
SemVer SemVer::parse(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Tested before multiplying, so value * 10 + 9 still fits in 64 bits. The bound is slightly
      // strict: the last six 64-bit values are refused too.
      if (value > (UINT64_MAX - 9) / 10) throw std::invalid_argument("version number too large");
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
    }
    // pos == start means the part has no digits, as in "1..2". A lone "0" passes, but "01" does
    // not.
    if (pos == start || (pos - start > 1 && text[start] == '0'))
      throw std::invalid_argument(fmt::format("invalid version `{}`", text));
    *parts[i] = value;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.')
        throw std::invalid_argument(fmt::format("invalid version `{}`", text));
      ++pos;
    }
  }
  // Refuses whatever follows the third number, such as a fourth part or a suffix.
  if (pos != text.size()) throw std::invalid_argument(fmt::format("invalid version `{}`", text));
  return v;
}

// Compares whole paths exactly and returns the first match. The pointer refers to the entry in the
// asset list, not to a copy, so it must not outlive that list.
const EmbeddedAsset* AppContext::find_asset(std::string_view path) const {
  for (const auto& asset : assets.assets)
    if (asset.path == path) return &asset;
  return nullptr;
}

// ---- Reply ----------------------------------------------------------------

Reply::Reply(std::function<void(Answer)> send) : channel_(std::make_shared<Channel>()) {
  channel_->send = std::move(send);
}

// exchange() sets the flag and reads its old value in one step, so when two threads answer
// together only one sees false and sends. The flag is set before send runs, so answered() can be
// true while sending is still under way. A default-constructed Reply has no channel and drops the
// answer.
void Reply::answer(Answer answer) const {
  if (!channel_ || channel_->answered.exchange(true)) return;
  channel_->send(std::move(answer));
}

bool Reply::answered() const { return channel_ && channel_->answered.load(); }

// ---- AppHandle ------------------------------------------------------------

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

AppHandle::AppHandle(std::shared_ptr<const AppContext> context,
                     std::shared_ptr<StateRegistry> states)
    : context_(std::move(context)), states_(std::move(states)) {}

// Success means the payload was handed to the host for each listening window, and also covers the
// case where no window listens. A missing host is an error even then.
std::expected<void, std::string> AppHandle::emit(std::string_view event,
                                                 const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event))
    return std::unexpected(fmt::format("invalid event name `{}`", event));
  std::vector<std::string> targets;
  {
    // The labels are copied so that mutex_ is free again before the host is called; a delivery
    // that leads to listen() or unlisten() would otherwise deadlock. A window with three ids for
    // the event is added once, and sets emptied by unlisten() are skipped.
    std::lock_guard lock(mutex_);
    for (const auto& [key, ids] : listeners_)
      if (key.second == event && !ids.empty()) targets.push_back(key.first);
  }
  // Held until the last delivery, so attach_host() cannot change the pointer during the loop. For
  // the same reason deliver_event must not call attach_host() on this thread.
  std::shared_lock host_lock(host_mutex_);
  if (!host_) return std::unexpected(std::string("the window host is not running"));
  const std::string name(event);
  for (const auto& window : targets) host_->deliver_event(window, name, payload);
  return {};
}

std::vector<std::string> AppHandle::windows() const {
  Host* h = host();
  return h ? h->window_labels() : std::vector<std::string>{};
}

// Ids come from one counter for all windows and events, so no two listeners of this handle share
// one.
std::uint64_t AppHandle::listen(const std::string& window, const std::string& event) {
  std::lock_guard lock(mutex_);
  const auto id = next_listener_++;
  listeners_[{window, event}].insert(id);
  return id;
}

// Window, event and id must all match what listen() recorded; otherwise nothing happens. The
// emptied set stays in the map.
void AppHandle::unlisten(const std::string& window, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find({window, event});
  if (it != listeners_.end()) it->second.erase(id);
}

// The exclusive lock waits for running emits to finish with the previous host.
void AppHandle::attach_host(Host* host) {
  std::unique_lock lock(host_mutex_);
  host_ = host;
}

// The lock covers reading the pointer only. Callers test the result for null before using it.
Host* AppHandle::host() const {
  std::shared_lock lock(host_mutex_);
  return host_;
}

// ---- Builder --------------------------------------------------------------

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {
  // Sixteen random bytes become a key of 20 characters, as Z85 writes five for every four bytes.
  // Without randomness the constructor throws rather than go on with a predictable key.
  std::uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    throw std::runtime_error("no randomness for the launch key");
  key_ = z85_encode(raw);
}

// Only stores the name; build() later looks for "updater" among the names to decide whether to
// create the update service.
Builder& Builder::plugin(std::string name) {
  plugins_.push_back(std::move(name));
  return *this;
}

// A second call replaces the first hook; hooks are not chained.
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Holds a single handler. When it returns false, it has given the request back and route() answers
// "not found".
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// Has an effect only if the "updater" plugin is named and the settings allow an update service.
Builder& Builder::update_lock(updater::JobLock lock) {
  update_lock_ = std::move(lock);
  return *this;
}

namespace {

// Only a build that names a release manifest and a release key can update itself.
std::shared_ptr<updater::UpdateService> update_service(const AppContext& context,
                                                       updater::JobLock lock) {
  // A null result leaves the shell without an updater, and its commands are then answered as not
  // found. Only the first endpoint is used.
  const auto& settings = context.updater;
  const auto endpoints = settings.find("endpoints");
  const auto pubkey = settings.find("pubkey");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty() ||
      !endpoints->front().is_string() || pubkey == settings.end() || !pubkey->is_string())
    return nullptr;
  // Without a lock from the program, taking it succeeds with a null holder, so the service gets a
  // callable function either way.
  if (!lock) lock = [] { return std::expected<std::shared_ptr<void>, std::string>(nullptr); };
  return std::make_shared<updater::UpdateService>(
      updater::UpdaterSettings{.endpoint = endpoints->front().get<std::string>(),
                               .pubkey = pubkey->get<std::string>(),
                               .ca_file = context.update_ca_file,
                               .current = context.package.version,
                               .download_dir = platform::app_data_root() / "updates",
                               // Named now, before an update can rename another file over it.
                               .install_target = platform::current_executable()},
      std::move(lock));
}

}  // namespace

// The builder's members are copied, so it stays usable, but two shells built from it share one key
// and one state registry.
std::expected<Shell, std::string> Builder::build(AppContext context) {
  if (context.windows.empty()) return std::unexpected(std::string("no window is configured"));
  // Asset paths start with a slash, so the page "index.html" is looked up as "/index.html". This
  // must come before the context is moved from below.
  if (!context.find_asset("/" + context.windows.front().page))
    return std::unexpected("the page " + context.windows.front().page + " is not embedded");
  Shell shell;
  shell.key_ = key_;
  shell.plugins_ = plugins_;
  // context() reads through app_, so this has to be set before update_service() is called.
  shell.app_ =
      std::make_shared<AppHandle>(std::make_shared<const AppContext>(std::move(context)), states_);
  shell.setup_ = setup_;
  shell.handler_ = handler_;
  if (std::find(plugins_.begin(), plugins_.end(), "updater") != plugins_.end())
    shell.updater_ = update_service(shell.context(), update_lock_);
  return shell;
}

// ---- Shell ----------------------------------------------------------------

std::string not_found_text(std::string_view cmd) {
  return fmt::format("Command {} not found", cmd);
}

// Attaching first lets the setup hook emit events and ask for windows. A missing hook counts as
// success.
std::expected<void, std::string> Shell::ready(Host& host) {
  app_->attach_host(&host);
  if (!setup_) return {};
  return setup_(*app_);
}

namespace {

// CRYPTO_memcmp takes the same time wherever the keys differ, so timing does not show how much of
// a guess was right. It reads equal lengths from both, hence the size test first.
bool keys_equal(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Both lists must hold an exact match: the window's label, and the full command text such as
// "plugin:app|name".
bool granted(const Permissions& permissions, const std::string& window, const std::string& cmd) {
  return std::find(permissions.windows.begin(), permissions.windows.end(), window) !=
             permissions.windows.end() &&
         std::find(permissions.allowed.begin(), permissions.allowed.end(), cmd) !=
             permissions.allowed.end();
}

}  // namespace

void Shell::route(std::string_view key, Request request) {
  if (!keys_equal(key, key_)) {
    request.reply.err(fmt::format("Command {} refused: invalid request key", request.cmd));
    return;
  }
  // Null, arrays and plain values become an empty object, which keeps the rule that args is an
  // object for everything called below.
  if (!request.args.is_object()) request.args = nlohmann::json::object();
  request.app = app_;
  // If a command answers and then throws, the error sent by the handler below is dropped, because
  // the Reply has already been used.
  try {
    // Commands with this prefix never reach the program's handler, even when no module knows them.
    if (request.cmd.starts_with("plugin:")) {
      if (!granted(context().permissions, request.window, request.cmd)) {
        request.reply.err(fmt::format("Command {} not allowed by ACL", request.cmd));
        return;
      }
      route_facility(request);
      return;
    }
    if (!handler_ || !handler_(request)) request.reply.err(not_found_text(request.cmd));
  } catch (const std::exception& e) {
    // A fault in one command must never take the window down with it.
    request.reply.err(fmt::format("internal error in {}: {}", request.cmd, e.what()));
  }
}

// Splits "plugin:event|listen" into "event" and "listen"; 7 is the length of "plugin:". Without a
// bar both parts stay empty and match no module. Branches that deal with the command return, so
// whatever reaches the end is answered as not found, including host commands while no host is
// attached.
void Shell::route_facility(Request& r) {
  const auto bar = r.cmd.find('|');
  const std::string module = bar == std::string::npos ? "" : r.cmd.substr(7, bar - 7);
  const std::string name = bar == std::string::npos ? "" : r.cmd.substr(bar + 1);
  const auto& ctx = context();
  Host* host = app_->host();
  const ArgReader args(r, ArgReader::Mismatch::wanted);

  if (module == "app") {
    if (name == "name") return r.reply.ok(ctx.product_name);
    if (name == "identifier") return r.reply.ok(ctx.identifier);
    if (name == "version") return r.reply.ok(ctx.package.version.text());
    // Not an installed package: there is no bundle kind to report.
    if (name == "bundle_type") return r.reply.ok(nullptr);
  } else if (module == "event") {
    if (name == "unlisten") {
      const auto* id = args.find("eventId");
      // Negative and fractional numbers are refused here, so the later conversion to uint64_t
      // cannot change the value.
      if (!id || !id->is_number_unsigned())
        return r.reply.err(args.refusal("eventId", "expected an id"));
      auto event = args.text("event");
      if (!event) return r.reply.err(event.error());
      // The window comes from the request, not from the arguments, so these arguments cannot name
      // another window's listeners.
      app_->unlisten(r.window, *event, id->get<std::uint64_t>());
      return r.reply.ok(nullptr);
    }
    if (name == "listen" || name == "emit") {
      auto event = args.text("event");
      if (!event) return r.reply.err(event.error());
      if (name == "listen") return r.reply.ok(app_->listen(r.window, *event));
      const auto* payload = args.find("payload");
      // A missing payload is sent as JSON null. The payload's keys are already sorted, since args
      // is plain JSON; converting it does not bring back the page's order.
      auto sent = app_->emit(*event, payload ? nlohmann::ordered_json(*payload) : nullptr);
      return sent ? r.reply.ok(nullptr) : r.reply.err(sent.error());
    }
  } else if (module == "window" && host) {
    // Unknown names are not filtered here; the host's answer is passed on as it is.
    return r.reply.answer(host->window_query(r.window, name));
  } else if (module == "updater" && updater_) {
    return route_updater(r, name);
  } else if (module == "resources" && name == "close") {
    // The page's only resources are the updates a check found.
    if (const auto* rid = args.find("rid"); rid && rid->is_number_unsigned() && updater_)
      updater_->release(rid->get<std::uint64_t>());
    // Closing succeeds even if rid is missing or malformed, or there is no updater.
    return r.reply.ok(nullptr);
  } else if (module == "process" && host) {
    if (name == "exit") {
      const auto* code = args.find("code");
      // Answered before the host is told to exit, since afterwards there may be no page to receive
      // it. A missing or non-integer code exits with 0.
      r.reply.ok(nullptr);
      return host->exit(code && code->is_number_integer() ? code->get<int>() : 0);
    }
    if (name == "restart") {
      r.reply.ok(nullptr);
      return host->restart();
    }
  } else if (module == "dialog" && host) {
    if (name == "open" || name == "save" || name == "message") {
      const auto* options = args.find("options");
      // The host receives the Reply and answers it, so nothing is answered here.
      return host->dialog(name, options ? *options : nlohmann::json::object(), r.reply);
    }
  } else if (module == "opener") {
    if (name == "open_url") {
      auto url = args.text("url");
      if (!url) return r.reply.err(url.error());
      if (!opener_url_allowed(ctx.permissions.opener_urls, *url))
        return r.reply.err(fmt::format("Not allowed to open url {}", *url));
      // Checked above, the URL begins with its scheme, so it can never pass for an option.
      auto opened = platform::start_detached("xdg-open", {*url});
      return opened ? r.reply.ok(nullptr) : r.reply.err(opened.error());
    }
    if (name == "reveal_item_in_dir") {
      auto path = args.text("path");
      if (!path) return r.reply.err(path.error());
      // The file manager is shown the folder that holds the item.
      const std::filesystem::path item = *path;
      // With an error code is_directory() returns false instead of throwing. A folder is shown
      // itself; "/a/b.png" shows "/a".
      std::error_code ignored;
      auto shown = platform::reveal_folder(
          std::filesystem::is_directory(item, ignored) ? item : item.parent_path());
      return shown ? r.reply.ok(nullptr) : r.reply.err(shown.error());
    }
  }
  r.reply.err(not_found_text(r.cmd));
}

// The name is tested before rid, so an unknown command is reported as not found rather than as a
// bad argument. The service receives the Reply and answers it.
void Shell::route_updater(Request& r, std::string_view name) {
  if (name == "check") return updater_->check(r.reply);
  if (name != "download" && name != "install" && name != "download_and_install")
    return r.reply.err(not_found_text(r.cmd));
  const ArgReader args(r, ArgReader::Mismatch::wanted);
  const auto* rid = args.find("rid");
  if (!rid || !rid->is_number_unsigned())
    return r.reply.err(args.refusal("rid", "expected a resource id"));
  const auto id = rid->get<std::uint64_t>();
  if (name == "download") return updater_->download(id, r.reply);
  if (name == "install") return updater_->install(id, r.reply);
  updater_->download_and_install(id, r.reply);
}

// ---- Assets ---------------------------------------------------------------

std::expected<ServedAsset, std::string> serve_asset(const AppContext& context,
                                                    std::string_view path) {
  const EmbeddedAsset* asset = context.find_asset(path);
  if (!asset) return std::unexpected(fmt::format("asset {} not found", path));

  ServedAsset served;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t available_in = asset->brotli.size();
  const std::uint8_t* next_in = asset->brotli.data();
  BrotliDecoderResult result;
  // The decoder advances next_in and available_in itself, while each round starts with an empty 64
  // KiB buffer. An asset of 100000 bytes can take two rounds, of 65536 and 34464 bytes.
  do {
    std::uint8_t buffer[65536];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    served.bytes.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Released before the result is examined, so the error return below frees it too.
  BrotliDecoderDestroyInstance(state);
  // The whole input was supplied at the start, so a request for more input means a truncated asset
  // and is treated like a decoding error.
  if (result != BROTLI_DECODER_RESULT_SUCCESS)
    return std::unexpected(fmt::format("asset {} is corrupt", path));

  static constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1a\n";
  auto ends_with = [&](std::string_view ext) { return path.ends_with(ext); };
  // The PNG signature is tested before the extension, so a PNG gets its type whatever its path
  // ends with.
  if (served.bytes.starts_with(kPngMagic))
    served.mime = "image/png";
  else if (ends_with(".html"))
    served.mime = "text/html";
  else if (ends_with(".css"))
    served.mime = "text/css";
  else if (ends_with(".js"))
    served.mime = "text/javascript";
  else
    served.mime = "application/octet-stream";
  return served;
}

bool opener_url_allowed(const std::vector<std::string>& patterns, std::string_view url) {
  // The scheme is what decides where a URL goes; compare it, case-insensitively,
  // with the pattern's, and demand an authority where the pattern has one.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const std::string_view rest = url.substr(colon + 1);
  for (std::string_view pattern : patterns) {
    // A pattern without a final star matches nothing, not even an identical URL.
    if (!pattern.ends_with('*')) continue;
    pattern.remove_suffix(1);
    const auto pcolon = pattern.find(':');
    // Only the URL's scheme was lowercased, so patterns must write theirs in lower case.
    if (pcolon == std::string_view::npos || pattern.substr(0, pcolon) != scheme) continue;
    const std::string_view prest = pattern.substr(pcolon + 1);
    if (!rest.starts_with(prest)) continue;
    if (prest == "//" && (rest.size() <= 2 || rest[2] == '/')) continue;  // needs a host
    return true;
  }
  return false;
}

}  // namespace pixmoor::shell

namespace pixmoor::shell {

std::expected<void, std::string> notify_drag(AppHandle& app, std::string_view kind,
                                             const std::vector<std::string>& paths, double x,
                                             double y) {
  if (kind != "enter" && kind != "over" && kind != "drop" && kind != "leave")
    return std::unexpected(fmt::format("unknown drag notification `{}`", kind));
  const nlohmann::ordered_json payload = {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
  return app.emit(fmt::format("shell://drag-{}", kind), payload);
}

}  // namespace pixmoor::shell
