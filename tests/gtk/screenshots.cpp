// Takes pictures of the UI's screens in the real program window under its own
// Xvfb, for a person to look at: every screen at the default and the minimum
// window size, in both UI languages and both themes. The phones are simulated
// and come and go through the simulator's control file; the device service
// comes and goes with a link to its socket; winget, PowerShell and the other
// system tools are stand-ins; folders are dropped onto the window as the shell
// reports drops.
//
//   gtk_screenshots OUTPUT_FOLDER
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../driver/standins.hpp"
#include "page_driver.hpp"
#include "sim_phone.hpp"
#include "test_display.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pixmoor::gtk_test::Page;
using pixmoor::gtk_test::run_until;

// Prepended to every script: finding elements by test id and waiting for the page.
const char* const kPrelude = R"JS(
const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (ok, ms = 30000) => {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error("the page did not get there");
    await sleep(40);
  }
};
const click = async (id) => { await until(() => $(id)); $(id).click(); await sleep(120); };
const show = async (id) => { await until(() => $(id)); $(id).scrollIntoView({ block: "center" }); await sleep(120); };
const type = (id, text) => {
  const field = $(id);
  field.value = text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
};
const emit = (event, payload) => window.__PIXMOOR__.invoke("plugin:event|emit", { event, payload });
const drag = (kind, paths) => emit("shell://drag-" + kind, { paths, position: { x: 300, y: 200 } });
)JS";

struct Shooter {
  Page& page;
  fs::path out;
  std::string combo;
  int shots = 0;

  json run(const std::string& body) {
    const json answer = page.call(std::string(kPrelude) + body);
    if (answer.contains("err")) {
      std::fprintf(stderr, "%s: %s\n", combo.c_str(), answer["err"].dump().c_str());
    }
    return answer;
  }

  void settle(int ms) {
    bool done = false;
    g_timeout_add(
        ms,
        +[](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &done);
    run_until([&] { return done; });
  }

  void resize(int width, int height) {
    gtk_window_resize(page.window(), width, height);
    run_until([&] {
      GtkAllocation allocation;
      gtk_widget_get_allocation(GTK_WIDGET(page.view()), &allocation);
      return allocation.width == width && allocation.height == height;
    });
    settle(300);
  }

  void snap(const std::string& screen) {
    settle(250);  // a few frames, so what the page drew is on the window
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(page.window()));
    const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
    const fs::path file = out / (combo + "-" + screen + ".png");
    GError* error = nullptr;
    if (!pixels || !gdk_pixbuf_save(pixels, file.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "cannot save %s\n", file.c_str());
      g_clear_error(&error);
    } else {
      ++shots;
    }
    if (pixels) g_object_unref(pixels);
  }
};

std::string fmt_combo(int width, int height, const std::string& lang, const std::string& theme) {
  return std::to_string(width) + "x" + std::to_string(height) + "-" + lang + "-" + theme;
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream(file.string() + ".next") << text;
  fs::rename(file.string() + ".next", file);
}

void make_media(const fs::path& source_dir, const fs::path& into) {
  fs::create_directories(into);
  for (const char* name : {"jpeg_original.jpg", "heic_exif.heic", "mov_keys.mov", "png_exif.png"})
    fs::copy_file(source_dir / name, into / name, fs::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  fs::create_directories(out);
  auto& display = pixmoor::gtk_test::shared_display();
  const fs::path work = display.home() / "screens";
  const fs::path media_dir = fs::path(PIXMOOR_SOURCE_DIR) / "tests/fixtures/media";
  const fs::path photos = work / "Camera Roll 2024", empty = work / "Empty Folder",
                 big = work / "Long Trip", library = work / "Pixmoor Library",
                 staging = work / "Inbox", phone_files = work / "phone",
                 empty_phone_files = work / "phone-empty";
  make_media(media_dir, photos);
  make_media(media_dir, big);
  fs::create_directories(empty);
  fs::create_directories(staging);
  // A large file keeps the run on its progress card long enough to be seen;
  // it is sparse, so it costs no disk until it is filed.
  std::ofstream(big / "IMG_0042.MOV").close();
  fs::resize_file(big / "IMG_0042.MOV", std::uintmax_t(1) << 30);
  // The phones' library: a generated one whose originals a backup can pull, large
  // enough for its running card to be seen; else the fixture database alone.
  const fs::path library_tool = fs::path(PIXMOOR_SOURCE_DIR) / "tools/simphone/library.py";
  json synthetic = json::object();
  if (fs::exists(library_tool) &&
      std::system(("python3 '" + library_tool.string() + "' '" + phone_files.string() +
                   "' --count 6 --seed 4 --synthetic-bytes 400000000")
                      .c_str()) == 0) {
    synthetic = json::parse(std::ifstream(phone_files.string() + ".synthetic.json"));
  } else {
    fs::create_directories(phone_files / "PhotoData");
    fs::copy_file(fs::path(PIXMOOR_SOURCE_DIR) / "tests/fixtures/photos_db/main.sqlite",
                  phone_files / "PhotoData/Photos.sqlite", fs::copy_options::overwrite_existing);
  }
  // A third phone whose library holds nothing, for the empty-library card.
  const bool have_empty_phone =
      fs::exists(library_tool) && std::system(("python3 '" + library_tool.string() + "' '" +
                                               empty_phone_files.string() + "' --count 0 --empty")
                                                  .c_str()) == 0;

  // Three phones, all unplugged until a screen wants them: two on the same
  // library, one on USB and one on Wi-Fi, and one with an empty library.
  const std::string phone_a = "00008110-000A1B2C3D4E5F60", phone_b = "00008030-001122334455667A",
                    phone_e = "00008120-00EE0000EE0000EE";
  const fs::path control = work / "control.json";
  const auto plug = [&](bool a, bool b, bool e = false) {
    const json usb = {{{"device_id", 1}, {"kind", "USB"}}};
    const json wifi = {{{"device_id", 2},
                        {"kind", "Network"},
                        {"network_address", "0200f27ec0a801140000000000000000"}}};
    const json usb_e = {{{"device_id", 3}, {"kind", "USB"}}};
    write_file(control, json{{"attachments",
                              {{phone_a, a ? usb : json::array()},
                               {phone_b, b ? wifi : json::array()},
                               {phone_e, e ? usb_e : json::array()}}}}
                            .dump());
  };
  plug(false, false);
  const auto phone_entry = [&](const std::string& udid, const std::string& name,
                               const fs::path& files) {
    return json{{"udid", udid},
                {"attachments", json::array()},
                {"afc_root", files.string()},
                {"pairing", {{"key_type", "ec"}}},
                {"values", {{"DeviceName", name}}}};
  };
  json phones = {phone_entry(phone_a, "Lin's iPhone 15", phone_files),
                 phone_entry(phone_b, "Mia's iPhone", phone_files)};
  if (have_empty_phone) phones.push_back(phone_entry(phone_e, "New iPhone", empty_phone_files));
  const fs::path socket = work / "mux.sock", service = work / "service.sock";
  phonewire::testing::SimPhone phone(
      json{{"control", control.string()}, {"synthetic", synthetic}, {"phones", phones}},
      "unix:" + socket.string());
  // The program reaches the device service through a link that a screen removes
  // to show the computer without it.
  setenv("PIXMOOR_MUX_ADDRESS", ("unix:" + service.string()).c_str(), 1);
  const auto service_up = [&](bool up) {
    std::error_code ignored;
    fs::remove(service, ignored);
    if (up) fs::create_symlink(socket, service);
  };

  // The system tools the driver card and the diagnostics start.
  pixmoor::driver::testing::StandIns tools;
  for (const char* role : {"powershell", "cmd", "explorer"}) tools.install(role);
  tools.install("winget.exe", tools.root() / "local/Microsoft/WindowsApps");
  // An install that runs a while and then fails, so both frames can be seen.
  tools.scenario("winget.scn",
                 "sleep 2500\nout Found Apple Devices [9NP83LWLPZ9K]\n"
                 "err 0x8a15000f : Data required by the source is missing\nexit 1\n");
  setenv("PATH", (tools.bin().string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("PIXMOOR_STANDIN_DIR", tools.state().c_str(), 1);
  setenv("LOCALAPPDATA", (tools.root() / "local").c_str(), 1);
  setenv("PIXMOOR_DRIVER_TIME_SCALE", "0.05", 1);
  const fs::path found_package = tools.state() / "powershell.scn";

  // The stand-in cloud downloader, when this tree has one: a sign-in that asks
  // for the code 123456 and an account of 1,234 items.
  const fs::path engine = fs::path(PIXMOOR_SOURCE_DIR) / "tools/icloud-standin/icloudpd_standin.py";
  const bool have_engine = fs::exists(engine);
  if (have_engine) {
    std::ifstream source(engine);
    std::string shebang;
    std::getline(source, shebang);
    std::ofstream(tools.bin() / "icloudpd")
        << "#!/usr/bin/python3\n"
        << std::string(std::istreambuf_iterator<char>(source), {});
    fs::permissions(tools.bin() / "icloudpd", fs::perms::owner_all);
    write_file(work / "engine.json",
               json{{"username", "lin.chen@example.com"},
                    {"domain", "com"},
                    {"outcome", "code"},
                    {"expect_code", "123456"},
                    {"lines", {{{"text", "INFO Downloading 1,234 original photos and videos"}}}},
                    {"then", "list_forever"}}
                   .dump());
    setenv("PIXMOOR_STANDIN_SCENARIO", (work / "engine.json").c_str(), 1);
    setenv("PIXMOOR_STANDIN_RECORD", (work / "engine-record.jsonl").c_str(), 1);
  }
  // A page check: whether the core has `cmd` at all.
  const auto has_command = [](const std::string& cmd) {
    return "(await window.__PIXMOOR__.invoke('" + cmd +
           "', {}).then(() => true, (e) => !String(e).includes('not found')))";
  };
  // The web view's helper processes must not inherit the simulator's input, or
  // it would never see its end and never stop.
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }

  int shots = 0;
  const int code = pixmoor::gtk_test::run_program([&](Page& page) {
    Shooter shooter{page, out, ""};
    for (const auto& [width, height] : {std::pair{880, 640}, std::pair{760, 560}}) {
      for (const std::string lang : {"zh", "en"}) {
        for (const std::string theme : {"light", "dark"}) {
          shooter.combo = fmt_combo(width, height, lang, theme);
          shooter.resize(width, height);
          plug(false, false);
          service_up(false);
          fs::remove(found_package);
          // Every combination backs up into an empty library.
          fs::remove_all(library);
          fs::remove_all(staging);
          fs::create_directories(staging);
          // A fresh start of the page with these settings, in this language and theme.
          const auto open_page = [&](const std::string& storage) {
            page.start("localStorage.clear();" + storage +
                       "setTimeout(() => location.reload(), 10); return 1;")
                .wait();
            shooter.settle(400);
            run_until([&] {
              return !webkit_web_view_is_loading(page.view()) &&
                     page.call("return typeof window.__PIXMOOR__") == json{{"ok", "object"}};
            });
            const std::string want_toggle = lang == "zh" ? "EN" : "中文";
            shooter.run(
                "await until(() => $('lang-toggle'));"
                "if ($('lang-toggle').textContent !== '" +
                want_toggle + "') await click('lang-toggle');" +
                (theme == "dark" ? "await click('theme-toggle');" : ""));
          };
          // Each combination starts with the library set.
          open_page("localStorage.setItem('pixmoor_dest', " + json(library.string()).dump() + ");" +
                    (theme == "dark" ? "localStorage.setItem('pixmoor_staging', " +
                                           json(staging.string()).dump() + ");"
                                     : std::string()));

          // No device service: the driver card, its install and its failure, then
          // the app installed with one step left.
          shooter.run("await until(() => $('screen-no_driver'));");
          shooter.snap("backup-driver-setup");
          shooter.run(
              "await click('driver-install');"
              "await until(() => $('driver-percent') && parseInt($('driver-percent').textContent) "
              ">= 20);");
          shooter.snap("backup-driver-installing");
          shooter.run("await until(() => $('driver-error'), 60000);");
          shooter.snap("backup-driver-failed");
          write_file(found_package, "out AppleInc.AppleDevices_nzyj5cx40ttqa\n");
          shooter.run("await click('driver-refresh'); await until(() => $('driver-launch'));");
          shooter.snap("backup-driver-one-step-left");
          fs::remove(found_package);

          // The service runs, no phone yet; the iCloud sheet over it.
          service_up(true);
          shooter.run("await until(() => $('screen-no_phone'));");
          shooter.snap("backup-no-phone");
          shooter.run("await click('icloud-link'); await until(() => $('icloud-sheet'));");
          shooter.snap("icloud-sheet");
          shooter.run(
              "type('icloud-username', 'lin.chen@example.com'); type('icloud-password', 'secret');"
              "await sleep(100); await click('icloud-signin');"
              "await until(() => $('icloud-message') || $('icloud-code'), 60000);");
          shooter.snap("icloud-sheet-answer");
          if (have_engine) {
            shooter.run(
                "await until(() => document.activeElement === $('code-box-0'));"
                "const wrong = new DataTransfer(); wrong.setData('text', '654321');"
                "$('code-box-0').dispatchEvent(new ClipboardEvent('paste', "
                "{ clipboardData: wrong, bubbles: true, cancelable: true }));"
                "await sleep(100); await click('icloud-verify');"
                "await until(() => !$('icloud-code') && $('icloud-message'), 60000);");
            shooter.snap("icloud-sheet-wrong-code");
            // Signed in for real: the iCloud-only screen and the signed-in sheet.
            shooter.run(
                "type('icloud-password', 'secret'); await sleep(100); await click('icloud-signin');"
                "await until(() => $('code-box-0') && document.activeElement === $('code-box-0'), "
                "60000);"
                "const code = new DataTransfer(); code.setData('text', '123 456');"
                "$('code-box-0').dispatchEvent(new ClipboardEvent('paste', "
                "{ clipboardData: code, bubbles: true, cancelable: true }));"
                "await sleep(100); await click('icloud-verify');"
                "await until(() => !$('icloud-sheet') && $('cloud-total') && "
                "$('cloud-total').textContent !== '…', 60000);");
            shooter.snap("backup-icloud-only");
            // A count that fails: its text with Retry, on a forced refresh.
            const fs::path engine_scenario = work / "engine.json";
            const std::string signed_in = std::string(
                std::istreambuf_iterator<char>(std::ifstream(engine_scenario).rdbuf()), {});
            write_file(engine_scenario,
                       json{{"username", "lin.chen@example.com"},
                            {"domain", "com"},
                            {"lines", {{{"text", "ERROR Could not reach iCloud"}}}}}
                           .dump());
            shooter.run(
                "await click('refresh-phone'); await until(() => $('cloud-count-retry'), 60000);");
            shooter.snap("backup-icloud-count-error");
            write_file(engine_scenario, signed_in);
            shooter.run("await click('icloud-link'); await until(() => $('icloud-signed-in'));");
            shooter.snap("icloud-signed-in");
            shooter.run("await click('icloud-logout'); await until(() => $('icloud-username'));");
          }
          shooter.run("await click('icloud-cancel');");

          plug(true, false);
          shooter.run(
              "await until(() => $('device-title') && "
              "$('device-title').textContent.includes('15'));");
          shooter.snap("backup");
          shooter.run("await show('usb-tip');");
          shooter.snap("backup-usb-tip");
          if (shooter.run("return " + has_command("run_full_safe_backup") + ";") ==
              json{{"ok", true}}) {
            shooter.run(
                "await click('backup-start');"
                "await until(() => $('backup-running') && parseInt($('run-percent').textContent) "
                ">= "
                "15 || $('backup-done'), 120000);");
            shooter.snap("backup-running");
            shooter.run("await until(() => $('backup-done'), 300000);");
            shooter.snap("backup-done");
            shooter.run("await click('done-back'); await until(() => $('screen-ready'));");
          }
          plug(true, true);
          shooter.run("await until(() => $('device-switcher'));");
          shooter.snap("backup-two-phones");
          plug(false, true);
          shooter.run(
              "await until(() => $('device-title') && "
              "$('device-title').textContent.includes('Mia'));"
              "await show('reassure');");
          shooter.snap("backup-wifi-hint");
          if (have_empty_phone) {
            plug(false, false, true);
            shooter.run("await until(() => $('screen-empty'));");
            shooter.snap("backup-empty-library");
          }
          plug(true, false);
          shooter.run(
              "await until(() => $('device-title') && "
              "$('device-title').textContent.includes('15'));");

          shooter.run("await click('tab-organize');");
          shooter.snap("organize");
          shooter.run("await drag('enter', [" + json(photos.string()).dump() +
                      "]); await sleep(150);");
          shooter.snap("organize-drag-over");
          shooter.run("await drag('leave', []); await drag('drop', [" +
                      json(empty.string()).dump() + "]); await until(() => $('org-empty'));");
          shooter.snap("organize-empty-source");
          shooter.run("await drag('drop', [" + json((work / "Unplugged Drive").string()).dump() +
                      "]); await until(() => $('org-error'));");
          shooter.snap("organize-error");
          shooter.run("await drag('drop', [" + json(photos.string()).dump() +
                      "]); await until(() => $('org-breakdown'));"
                      "if (!$('org-location-chip').textContent.startsWith('✓')) await "
                      "click('org-location-chip');");
          shooter.snap("organize-scanned");
          shooter.run("await drag('drop', [" + json(big.string()).dump() +
                      "]); await until(() => $('org-breakdown') && !$('org-rescan').disabled);"
                      "await click('org-start');"
                      "await until(() => !$('org-running') || "
                      "parseInt($('org-percent').textContent) >= 12);");
          shooter.snap("organize-running");
          shooter.run("await until(() => $('org-done'), 120000);");
          shooter.snap("organize-done");

          shooter.run(
              "await click('tab-settings');"
              "if ($('set-album').getAttribute('aria-checked') !== 'true') await "
              "click('set-album');");
          shooter.snap("settings");
          shooter.run("await show('set-skip-live');");
          shooter.snap("settings-live-clips");
          shooter.run("await show('row-region');");
          shooter.snap("settings-region");
          shooter.run("await click('reorg-button'); await show('row-reorganize');");
          shooter.snap("settings-reorganize-confirm");
          shooter.run(
              "await click('reorg-confirm'); await until(() => $('reorg-result') || "
              "$('reorg-error')); await show('row-reorganize');");
          shooter.snap("settings-reorganize-result");
          shooter.run("await click('rebuild-button'); await show('row-rebuild');");
          shooter.snap("settings-rebuild-confirm");
          shooter.run(
              "await click('rebuild-confirm'); await until(() => $('rebuild-result') || "
              "$('rebuild-error')); await show('row-rebuild');");
          shooter.snap("settings-rebuild-result");
          shooter.run(
              "await click('update-check'); await until(() => !$('update-check') || "
              "!$('update-check').disabled);"
              "await click('diag-export'); await until(() => $('diag-note') || $('diag-error'));"
              "document.querySelector('.content').scrollTop = 1e6; await sleep(100);");
          shooter.snap("settings-app");

          // A library on a volume without hard links (/proc takes no new files and
          // cannot say), with the place view on: the warning on both start screens.
          open_page(
              "localStorage.setItem('pixmoor_dest', '/proc/Pixmoor Library');"
              "localStorage.setItem('pixmoor_group_loc', 'true');");
          shooter.run("await until(() => $('screen-ready')); await show('hardlink-warning');");
          shooter.snap("backup-hardlink-warning");
          shooter.run("await click('tab-organize'); await until(() => $('hardlink-warning'));");
          shooter.snap("organize-hardlink-warning");
        }
      }
    }
    shots = shooter.shots;
  });
  std::printf("%d screenshots in %s\n", shots, out.c_str());
  return code == 0 && shots > 0 ? 0 : 1;
}
