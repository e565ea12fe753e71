// The pastes, kept in an SQLite database: one table of IDs and their bytes.
// Each request's child opens its own connection and closes it with the
// request: a connection must not cross a fork, and a child's memory dies
// with it, so every state is in the database.
#include "store.hpp"

#include <sqlite3.h>
#include <sys/random.h>
#include <sys/syscall.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace {

// How long a write waits for another process's write to finish before it
// gives up with "database is locked": far longer than any one write takes.
constexpr int busy_timeout_ms = 10'000;

struct Close_database {
    void operator()(sqlite3* database) const { sqlite3_close(database); }
};
struct Finalize_statement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, Close_database>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize_statement>;

[[noreturn]] void fail(sqlite3* database, std::string_view what) {
    throw std::runtime_error("sqlite: " + std::string(what) + ": " + sqlite3_errmsg(database));
}

Database open_database(const std::string& path, int flags) {
    sqlite3* opened = nullptr;
    const int status = sqlite3_open_v2(path.c_str(), &opened, flags, nullptr);
    Database database(opened);  // closed even when the open failed
    if (status != SQLITE_OK) fail(database.get(), path);
    sqlite3_busy_timeout(database.get(), busy_timeout_ms);
    // In WAL mode NORMAL still keeps the database whole through a crash;
    // only the last moments' commits may be lost at a power cut.
    if (sqlite3_exec(database.get(), "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        fail(database.get(), "PRAGMA synchronous");
    return database;
}

Database open_store(const std::string& path) { return open_database(path, SQLITE_OPEN_READWRITE); }

// A statement whose parameters are then bound, never spliced into its text.
Statement prepare(sqlite3* database, std::string_view sql) {
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &prepared,
                           nullptr) != SQLITE_OK)
        fail(database, "prepare");
    return Statement(prepared);
}

void bind_text(sqlite3* database, sqlite3_stmt* statement, int index, std::string_view text) {
    if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        fail(database, "bind");
}

// Runs a statement that gives no rows; the rows it changed.
int run(sqlite3* database, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) fail(database, "step");
    return sqlite3_changes(database);
}

std::string random_id() {
    std::array<unsigned char, 8> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("getrandom failed");
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char byte : bytes) {
        id += hex_digits[byte >> 4];
        id += hex_digits[byte & 0x0F];
    }
    return id;
}

}  // namespace

std::string create_store(const std::string& path) {
    try {
        const Database database = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // WAL mode is kept in the file, so it is set once, here.
        constexpr const char* schema =
            "PRAGMA journal_mode = WAL;"
            "CREATE TABLE IF NOT EXISTS pastes (id TEXT PRIMARY KEY, body BLOB NOT NULL)";
        if (sqlite3_exec(database.get(), schema, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(database.get(), "schema");
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

std::string add_paste(const std::string& path, std::string_view text) {
    const Database database = open_store(path);
    const Statement insert = prepare(database.get(), "INSERT INTO pastes (id, body) VALUES (?, ?)");
    std::string id = random_id();
    bind_text(database.get(), insert.get(), 1, id);
    if (sqlite3_bind_blob64(insert.get(), 2, text.data(), text.size(), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail(database.get(), "bind");
    run(database.get(), insert.get());
    return id;
}

std::optional<std::string> find_paste(const std::string& path, std::string_view id) {
    const Database database = open_store(path);
    const Statement select = prepare(database.get(), "SELECT body FROM pastes WHERE id = ?");
    bind_text(database.get(), select.get(), 1, id);
    const int status = sqlite3_step(select.get());
    if (status == SQLITE_DONE) return std::nullopt;
    if (status != SQLITE_ROW) fail(database.get(), "step");
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(select.get(), 0));
    const int size = sqlite3_column_bytes(select.get(), 0);
    return std::string(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(size));
}

bool remove_paste(const std::string& path, std::string_view id) {
    const Database database = open_store(path);
    const Statement remove = prepare(database.get(), "DELETE FROM pastes WHERE id = ?");
    bind_text(database.get(), remove.get(), 1, id);
    return run(database.get(), remove.get()) > 0;
}

std::vector<int> store_system_calls() {
    // As `strace -f` shows them in WAL mode, beyond what a writable folder
    // brings; access and readlink for a hot journal's check and a data
    // folder reached through a symbolic link.
    return {SYS_pread64, SYS_pwrite64, SYS_fsync,   SYS_fdatasync,
            SYS_access,  SYS_fchown,   SYS_geteuid, SYS_readlink};
}
