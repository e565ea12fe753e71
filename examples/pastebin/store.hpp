// The pastes, kept in an SQLite database: one table of IDs and their bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Makes the database at `path` if it is not there, with its table, in WAL
// mode (which lets many processes read and write at once). Returns what
// failed, or an empty text. Run it before launch: no connection is kept.
std::string create_store(const std::string& path);

// Keeps `text` under a new random ID and returns the ID: 16 hex digits.
// Throws std::runtime_error with SQLite's message when it cannot.
std::string add_paste(const std::string& path, std::string_view text);

// The bytes kept under `id`, or nullopt when there are none. Throws as add_paste does.
std::optional<std::string> find_paste(const std::string& path, std::string_view id);

// Removes the paste `id`; false when there was none. Throws as add_paste does.
bool remove_paste(const std::string& path, std::string_view id);

// The system calls SQLite makes on its files beyond those a confined server
// with a writable folder allows: positioned reads and writes, syncs, access
// checks, symbolic links read, and the owner change it makes as root. For Confinement's
// extra_system_calls.
std::vector<int> store_system_calls();
