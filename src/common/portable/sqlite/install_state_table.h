#pragma once
// The last known install state of each app package, one row per package in
// install_states.db; the installer only writes it.

#include <string>

#include "data/app_install_state.h"
#include "portable/sqlite/core/sqlite_database.h"

inline constexpr char kInstallStatesCreateSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

std::wstring GetInstallStateDbPath();

// Replaces the package's row with `state_json` (the app-status record as compact JSON).
// False when the row was not written.
bool SetInstallState(SqliteDatabase& database, const std::string& package_name, const std::string& state_json);
// The same with the record written as JSON under its own "pkgname".
bool SetInstallState(SqliteDatabase& database, const data::InstallerAppInstallState& state);
