#pragma once
// The handlers behind the command table, grouped by the module whose logic they run.

#include "commands/args.hpp"
#include "runtime/runtime.hpp"
#include "shell/request.hpp"

namespace pixmoor::commands {

using SyncHandler = shell::Answer (*)(const ArgReader& args);
using AsyncHandler = runtime::Task<shell::Answer> (*)(const ArgReader& args);

// Files and folders.
shell::Answer open_folder_in_explorer(const ArgReader& args);

// Geo packs.
shell::Answer get_geo_pack_status(const ArgReader& args);
shell::Answer import_geo_pack_cmd(const ArgReader& args);
shell::Answer reset_geo_pack_cmd(const ArgReader& args);

// The archive organizer.
shell::Answer scan_local_folder_cmd(const ArgReader& args);
runtime::Task<shell::Answer> run_local_organize(const ArgReader& args);
runtime::Task<shell::Answer> reorganize_existing_archive_cmd(const ArgReader& args);
runtime::Task<shell::Answer> rebuild_location_view_cmd(const ArgReader& args);

// The phone: connection preference and health snapshot.
shell::Answer get_connection_preference(const ArgReader& args);
shell::Answer set_connection_preference(const ArgReader& args);
runtime::Task<shell::Answer> get_phone_health(const ArgReader& args);
runtime::Task<shell::Answer> select_apple_device(const ArgReader& args);

// The cloud account through the external downloader.
runtime::Task<shell::Answer> get_icloud_status(const ArgReader& args);
runtime::Task<shell::Answer> get_icloud_cloud_count(const ArgReader& args);
runtime::Task<shell::Answer> icloud_login(const ArgReader& args);
runtime::Task<shell::Answer> icloud_submit_mfa(const ArgReader& args);
runtime::Task<shell::Answer> icloud_cancel_mfa(const ArgReader& args);
runtime::Task<shell::Answer> icloud_logout(const ArgReader& args);

// Driver set-up and the archive folder.
runtime::Task<shell::Answer> get_driver_setup_status(const ArgReader& args);
runtime::Task<shell::Answer> install_apple_driver(const ArgReader& args);
runtime::Task<shell::Answer> launch_apple_devices_app(const ArgReader& args);
shell::Answer open_microsoft_store_apple_devices(const ArgReader& args);
shell::Answer get_default_dest_dir(const ArgReader& args);
shell::Answer check_dest_filesystem_cmd(const ArgReader& args);

// The diagnostics report.
runtime::Task<shell::Answer> export_diagnostics_cmd(const ArgReader& args);

// The full backup.
runtime::Task<shell::Answer> run_full_safe_backup(const ArgReader& args);

}  // namespace pixmoor::commands
