// The end-to-end fixture: a scratch directory holding a site, the real server
// started there from this test process, and the server's output files.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Site_options {
    bool with_public = true;             // false: the directory has no public/ at all
    std::vector<std::string> arguments;  // extra command-line arguments for the server
    std::string program{};               // the program to start in place of SERVER_BINARY
    // true: the server on one CPU (taskset), so that it runs as the single
    // process that accepts and forks, the parent of every child
    bool one_cpu = false;
};

// A program run to its end from the site's directory.
struct Finished {
    int exit_code;  // as a shell gives it: 128 + the signal for a killed program
    std::string out, err;
};

// Owns a scratch directory (made with mkdtemp) with a copy of the project's
// public/ pages, and the server running there with its standard output and
// error in files beside them. The first Site of a process moves the process
// into a network namespace of its own (enter_private_network), so that port
// 3000 is the test's alone. Setting up throws std::runtime_error, also when
// the server does not accept connections within its start limit.
//
// The destructor is the end of every test that has a Site: it fails the test
// if the server's children have not all ended within the settle limit or if
// any program's standard error holds a sanitizer report, stops the server by
// its pid (SIGTERM, then waitpid) and removes the directory.
class Site {
public:
    explicit Site(Site_options options = {});
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;
    ~Site();

    // The scratch directory the server runs in.
    const std::string& directory() const { return dir_; }
    // The server's pid while it runs, -1 once it has ended.
    pid_t server_pid() const { return pid_; }
    // Waits (bounded) for the server to end of itself, and reaps it: its
    // wait status, or none when it still runs.
    std::optional<int> wait_for_server_exit();

    // public/<name>: its bytes, replaced, removed.
    std::string page(std::string_view name) const;
    void write_page(std::string_view name, std::string_view bytes) const;
    void remove_page(std::string_view name) const;

    // Waits (bounded) until every child of the server has ended, so that each
    // answered connection's output is in the files; a zombie has ended. Fails,
    // naming the children left, if some stay: call it as EXPECT_TRUE(settle()).
    testing::AssertionResult settle() const;
    // Waits (bounded) for the server to reap its ended children and returns
    // the pids of those still zombies.
    std::vector<std::string> lasting_zombies() const;

    // What the server wrote on standard output (its log), and on standard
    // error, since the last call. They wait for nothing: settle first.
    std::string next_log();
    std::string next_errors();

    // Runs `argv` (looked up in PATH) from the site's directory until it ends,
    // killing it after a time limit; its output goes to <name>.stdout and
    // <name>.stderr there.
    Finished run(const std::vector<std::string>& argv, std::string_view name) const;

private:
    // The bytes that file `name` gained since `taken`, which it updates.
    std::string take_new(std::string_view name, std::size_t& taken) const;
    void wait_until_listening();
    void stop_server();
    void expect_no_sanitizer_report() const;

    std::string dir_;
    pid_t pid_ = -1;
    std::size_t log_taken_ = 0, errors_taken_ = 0;
};

// Sends `request` on a connection of its own and checks that the reply is
// `response` byte for byte with a Date in its place (same_answer), that the server ends the
// connection with a clean close, that its children settle, and that the answer logs exactly `log`.
void expect_exchange(Site& site, std::string_view request, std::string_view response,
                     std::string_view log);

// A request and what it must get.
struct Answer_case {
    const char* name;
    std::string request;
    // The page the answer carries, or null for the refusal (refusal_response)
    // with the status that ends its log line.
    const char* page;
    std::string log;  // the log line it writes
};

// expect_exchange for each case in turn, traced by its name.
void expect_answers(Site& site, const std::vector<Answer_case>& cases);
