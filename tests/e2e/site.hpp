// The end-to-end fixture: a scratch directory holding a site, the real server
// started there from this test process, and the server's output files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

struct Site_options {
    bool with_public = true;             // false: the directory has no public/ at all
    std::vector<std::string> arguments;  // extra command-line arguments for the server
};

// A program run to its end from the site's directory.
struct Finished {
    int exit_code;  // as a shell gives it: 128 + the signal for a killed program
    std::string out, err;
};

// Owns a scratch directory (made with mkdtemp) with a copy of the project's
// public/ pages, and the server running there with its standard output and
// error in files beside them. The first Site of a process moves the process
// into a network namespace of its own (see enter_private_network), so that
// port 3000 is the test's alone. Setting up throws std::runtime_error.
//
// The destructor waits for the server's children to end, stops the server by
// its pid (SIGTERM, then waitpid), fails the test if any program's standard
// error holds a sanitizer report, and removes the directory.
class Site {
public:
    explicit Site(Site_options options = {});
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;
    ~Site();

    // public/<name>: its bytes, replaced, removed.
    std::string page(std::string_view name) const;
    void write_page(std::string_view name, std::string_view bytes) const;
    void remove_page(std::string_view name) const;

    // Waits (bounded) until every child of the server has ended, so that each
    // answered connection's output is in the files; a zombie has ended. Adds
    // a test failure naming the children left, and returns false, if some stay.
    bool settle() const;
    // Waits (bounded) for the server to reap its ended children and returns
    // the pids of those still zombies.
    std::vector<std::string> lasting_zombies() const;

    // After settle: what the server wrote on standard output (its log), and
    // on standard error, since the last call.
    std::string next_log();
    std::string next_errors();

    // Runs `argv` (looked up in PATH) from the site's directory until it ends,
    // killing it after a time limit; its output goes to <name>.stdout and
    // <name>.stderr there.
    Finished run(const std::vector<std::string>& argv, std::string_view name) const;

private:
    // The server's children now, as "pid state" texts ("123 Z" for a zombie).
    std::vector<std::string> children() const;
    // After settle: the bytes that file `name` gained since `taken`, which it updates.
    std::string take_new(std::string_view name, std::size_t& taken) const;
    void wait_until_listening();
    void stop_server();

    std::string dir_;
    pid_t pid_ = -1;
    std::size_t log_taken_ = 0, errors_taken_ = 0;
};

// Moves this process, once, into a network namespace of its own whose lo is
// up; children started later share it. Where that is not allowed (not root),
// checks instead that port 3000 is free and throws std::runtime_error if not.
void enter_private_network();

// Sends `request` on a connection of its own and checks that the reply is
// `response` byte for byte, that the server ends the connection with a clean
// close, and that the answer logs exactly `log`.
void expect_exchange(Site& site, std::string_view request, std::string_view response,
                     std::string_view log);

// A request and what it must get.
struct Answer_case {
    const char* name;
    std::string request;
    const char* page;  // the page the answer carries, or null for the 404
    std::string log;   // the log line it writes
};

// expect_exchange for each case in turn, traced by its name.
void expect_answers(Site& site, const std::vector<Answer_case>& cases);
