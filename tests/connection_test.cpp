// The connection's machine driven from bytes alone: what it sends, how it
// closes and until when it waits, for each way a client can send a request.
#include <forkserve/answer.hpp>
#include <forkserve/connection.hpp>
#include <forkserve/scoreboard.hpp>
#include <forkserve/server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test
using std::chrono::milliseconds;

namespace {

int callbacks_run = 0;

std::optional<std::string> home(Request /*request*/) {
    ++callbacks_run;
    return "home";
}
std::optional<std::string> clicked(Request /*request*/) {
    ++callbacks_run;
    return "clicked";
}
std::optional<std::string> no_text(Request /*request*/) {
    ++callbacks_run;
    return std::nullopt;
}
std::optional<std::string> nul_text(Request /*request*/) { return std::string("a\0b", 3); }
std::optional<std::string> echo_body(Request request) {
    ++callbacks_run;
    return std::string(request.body, request.body_size);
}
// cppcheck-suppress passedByValue ; a route's callback takes its request by value
std::optional<std::string> echo_query(Request request) {
    const std::optional<std::string_view> query = request_query(request);
    return std::string(request_path(request)) + " " + (query ? std::string(*query) : "(none)");
}

Server site_table() {
    Server server = server_constructor("3000");
    add_route(server, "GET", "/", home);
    add_route(server, "POST", "/clicked", clicked);
    add_route(server, "POST", "/echo", echo_body);
    add_route(server, "GET", "/echo", echo_body);
    return server;
}

constexpr Clock::time_point accepted{std::chrono::seconds{1'000}};

// How the client ends once its pieces are sent, if the connection still
// waits for more: it closes its side, its receive fails, or it sends
// nothing more until the connection's deadline.
enum class Then { closes, fails, waits };

// What the connection did: every byte it sent, and how it closed.
struct Outcome {
    std::string sent;
    std::string status;  // the answer's, for the log line; empty for none
    bool logs = false;
    bool lingers = false;
    int exit_status = 0;
};

// Hands each step's bytes over as taken whole, until the step is no send.
Step send_all(Connection& connection, Step step, std::string& sent) {
    while (step.kind == Step::Kind::send) {
        sent.append(step.bytes);
        step = take_sent(connection, step.bytes.size());
    }
    return step;
}

// A client that sends `pieces`, each taken by one receive, takes every byte
// sent to it, and then ends as `then` says.
Outcome drive(const Server& server, const std::vector<std::string>& pieces,
              Then then = Then::closes) {
    Connection connection(server.limits, server.routes, accepted);
    Outcome outcome;
    Step step{Step::Kind::receive, {}};
    for (const std::string& piece : pieces) {
        EXPECT_EQ(step.kind, Step::Kind::receive) << "before " << piece;
        step = send_all(connection, take_bytes(connection, piece), outcome.sent);
    }
    if (step.kind == Step::Kind::receive) {
        if (then == Then::waits)
            step = take_time(connection, next_deadline(connection, accepted));
        else
            step = take_receive_end(
                connection, then == Then::closes ? Receive_end::closed : Receive_end::failed);
        step = send_all(connection, step, outcome.sent);
    }
    EXPECT_EQ(step.kind, Step::Kind::close);
    outcome.status = connection.answer_status;
    outcome.logs = closing_logs(connection);
    outcome.lingers = lingers(connection, false);
    outcome.exit_status = exit_status(connection);
    return outcome;
}

// The four headers every answer carries, for a body of `length` bytes, with
// the Date left out: without_date takes it out of the wire text.
std::string head(const std::string& status, std::size_t length,
                 const std::string& type = "text/plain; charset=utf-8") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n";
}

// The wire text without its Date line, which must stand right before
// Connection in the IMF-fixdate form.
std::string without_date(const std::string& wire) {
    static const std::regex date(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT"
        "(\r\nConnection: close\r\n)");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(wire, found, date)) << wire;
    return found.empty() ? wire
                         : std::string(found.prefix()) + found.str(3) + std::string(found.suffix());
}

std::string answer_text(const Server& server, std::string_view sent) {
    return without_date(drive(server, {std::string(sent)}).sent);
}

TEST(Connection, GivesTheWholeWireTextOfEachKindOfAnswer) {
    Server server = site_table();
    add_route(server, "GET", "/broken", no_text, "text/html; charset=utf-8");
    add_route(server, "HEAD", "/probe", echo_body);
    add_route(server, "head", "/probe", echo_body);
    add_route(server, "GET", "/nul", nul_text, "application/octet-stream");
    add_route(server, "GET", "/page", home, "text/html; charset=utf-8");
    add_route(server, "GET", "/both", home, "text/html; charset=utf-8");
    add_route(server, "HEAD", "/both", clicked, "text/x-head");
    add_route(server, "GET", "/query", echo_query);
    struct Wire_case {
        std::string request;
        std::string wire;
    };
    const std::string html = "text/html; charset=utf-8";
    const std::string not_found = head("404 Not Found", 9) + "Not found";
    const Wire_case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 4) + "home"},
        {"POST /clicked HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nx=1",
         head("200 OK", 7) + "clicked"},
        {"GET /page HTTP/1.0\r\n\r\n", head("200 OK", 4, html) + "home"},
        {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", not_found},
        // A failed route's 500 is plain text, whatever the route's own type.
        {"GET /broken HTTP/1.1\r\nHost: h\r\n\r\n",
         head("500 Internal Server Error", 21) + "Internal server error"},
        // HEAD without a HEAD route: its GET's status and headers, no body.
        {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 4)},
        {"HEAD /page HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 4, html)},
        {"HEAD /broken HTTP/1.1\r\nHost: h\r\n\r\n", head("500 Internal Server Error", 21)},
        {"HEAD /clicked HTTP/1.1\r\nHost: h\r\n\r\n", head("404 Not Found", 9)},
        // A HEAD route of its own wins over the GET of its path.
        {"HEAD /both HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 7, "text/x-head")},
        // Bytes after a head that declares no body are no body: the callback
        // gets an empty one.
        {"HEAD /probe HTTP/1.1\r\nHost: x\r\n\r\nbody", head("200 OK", 0)},
        {"GET /echo HTTP/1.1\r\nHost: x\r\n\r\nbody", head("200 OK", 0)},
        // Only the method HEAD itself drops the body or falls back to GET.
        {"head /probe HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
         head("200 OK", 4) + "body"},
        {"head / HTTP/1.1\r\nHost: h\r\n\r\n", not_found},
        {"HEADS / HTTP/1.1\r\nHost: h\r\n\r\n", not_found},
        // The length counts every byte of the text, NUL bytes among them.
        {"GET /nul HTTP/1.1\r\nHost: h\r\n\r\n",
         head("200 OK", 3, "application/octet-stream") + std::string("a\0b", 3)},
        // A callback reads the path and the query apart.
        {"GET /query?a=1&b HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 12) + "/query a=1&b"},
        {"GET /query HTTP/1.1\r\nHost: h\r\n\r\n", head("200 OK", 13) + "/query (none)"},
        // Refusals are plain-text answers that no route gives.
        {"GET / HTTP/1.1\r\n\r\n", head("400 Bad Request", 11) + "Bad request"},
        {"GET / HTTP/2.0\r\nHost: h\r\n\r\n",
         head("505 HTTP Version Not Supported", 26) + "HTTP version not supported"},
        {"POST /clicked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         head("501 Not Implemented", 15) + "Not implemented"},
        {"HEAD / HTTP/3.0\r\nHost: h\r\n\r\n", head("505 HTTP Version Not Supported", 26)},
    };
    for (const Wire_case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(answer_text(server, c.request), c.wire);
    }
}

// The exact bytes of the 404, spelled out once rather than built by head().
TEST(Connection, NotFoundIsExactlyItsBytesAndTheDate) {
    const std::string wire = answer_text(site_table(), "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(wire,
              "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\nNot found");
}

// Each way the bytes can come, in pieces as receives cut them, and how the
// client ends: the status answered (empty for none, and then no log line), the
// bytes of the body the callback got, and whether a callback ran at all.
TEST(Connection, ReadsTheRequestFromItsPiecesAndAnswersAsTheyMake) {
    Server server = site_table();
    server.limits.max_head_size = 128;
    server.limits.max_body_size = 8;
    const std::string chunked = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n";
    const std::string length = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: ";
    const std::string expect = "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n";
    struct State_case {
        const char* what;
        std::vector<std::string> pieces;
        Then then;
        std::string status;    // empty: closed without an answer
        std::string body;      // the echoed body, with 200
        bool continued;        // a 100 Continue went first
        bool surplus = false;  // bytes came after the request
    };
    const State_case cases[] = {
        {"nothing sent, then closed", {}, Then::closes, "", "", false},
        {"nothing sent until the head's time is up", {}, Then::waits, "", "", false},
        {"part of a head, then closed", {"GET / HT"}, Then::closes, "400 Bad Request", "", false},
        {"part of a head, then a failed receive", {"GET / HT"}, Then::fails, "", "", false},
        {"part of a head until its time is up",
         {"GET / HT"},
         Then::waits,
         "408 Request Timeout",
         "",
         false},
        {"a head in one byte and the rest",
         {"G", "ET /echo HTTP/1.1\r\nHost: h\r\n\r", "\n"},
         Then::closes,
         "200 OK",
         "",
         false},
        {"a head past its limit",
         {"GET / HTTP/1.1\r\nHost: h\r\nX: ", std::string(128, 'x')},
         Then::closes,
         "431 Request Header Fields Too Large",
         "",
         false},
        {"a request line past the head's limit",
         {"GET /" + std::string(130, 'a')},
         Then::closes,
         "414 URI Too Long",
         "",
         false},
        {"a body by its length, in pieces",
         {length + "5\r\n\r\nab", "c", "de"},
         Then::closes,
         "200 OK",
         "abcde",
         false},
        {"a body's bytes past its length are dropped",
         {length + "2\r\n\r\nabcdef"},
         Then::closes,
         "200 OK",
         "ab",
         false,
         true},
        {"a declared length past the limit",
         {length + "9\r\n\r\n"},
         Then::closes,
         "413 Content Too Large",
         "",
         false},
        {"a body cut short by the close",
         {length + "5\r\n\r\nab"},
         Then::closes,
         "400 Bad Request",
         "",
         false},
        {"a body cut short by its time",
         {length + "5\r\n\r\nab"},
         Then::waits,
         "408 Request Timeout",
         "",
         false},
        {"a body cut short by a failed receive",
         {length + "5\r\n\r\nab"},
         Then::fails,
         "",
         "",
         false},
        {"a chunked body, cut inside its sizes and data",
         {chunked + "\r\n3\r", "\nabc\r\n2\r\nde\r", "\n0\r\n\r\n"},
         Then::closes,
         "200 OK",
         "abcde",
         false},
        {"a chunked body past the limit",
         {chunked + "\r\n9\r\n123456789\r\n0\r\n\r\n"},
         Then::closes,
         "413 Content Too Large",
         "",
         false},
        {"a chunked body that is none",
         {chunked + "\r\nzz\r\n"},
         Then::closes,
         "400 Bad Request",
         "",
         false},
        {"a body no route takes is never read",
         {"POST /nowhere HTTP/1.1\r\nHost: h\r\n"
          "Content-Length: 5\r\n\r\n"},
         Then::closes,
         "404 Not Found",
         "",
         false},
        {"100 Continue before a body still to come",
         {expect + "Content-Length: 2\r\n\r\n", "hi"},
         Then::closes,
         "200 OK",
         "hi",
         true},
        {"no 100 Continue for a body that came with the head",
         {expect + "Content-Length: 2\r\n\r\nhi"},
         Then::closes,
         "200 OK",
         "hi",
         false},
        {"no 100 Continue for HTTP/1.0",
         {"POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "hi"},
         Then::closes,
         "200 OK",
         "hi",
         false},
        {"no 100 Continue for a body refused by its length",
         {expect + "Content-Length: 9\r\n\r\n"},
         Then::closes,
         "413 Content Too Large",
         "",
         false},
    };
    const std::string continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
    for (const State_case& c : cases) {
        SCOPED_TRACE(c.what);
        callbacks_run = 0;
        const Outcome outcome = drive(server, c.pieces, c.then);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.logs, !c.status.empty());
        // The close lingers for a client that may still be sending: one
        // answered before its request's end, or one that sent more after it.
        EXPECT_EQ(outcome.lingers, !c.status.empty() && (c.status != "200 OK" || c.surplus));
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(callbacks_run, c.status == "200 OK" ? 1 : 0);
        std::string expected = c.continued ? continue_line : "";
        if (c.status.empty()) {
            EXPECT_EQ(outcome.sent, expected);
            continue;
        }
        expected += "HTTP/1.1 " + c.status + "\r\n";
        EXPECT_EQ(outcome.sent.substr(0, expected.size()), expected);
        if (c.status == "200 OK") {
            EXPECT_TRUE(outcome.sent.ends_with("\r\n\r\n" + c.body)) << outcome.sent;
        }
    }
}

// The answer goes out in as many sends as the client takes; a send that
// fails, or that the client does not take in time, ends the child with
// status 1 after its log line, and without the lingering close.
TEST(Connection, SendsTheAnswerInPiecesAndFailsWithoutLingering) {
    const Server server = site_table();
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const bool timed_out : {false, true}) {
        Connection connection(server.limits, server.routes, accepted);
        Step step = take_bytes(connection, request);
        ASSERT_EQ(step.kind, Step::Kind::send);
        const std::string whole(step.bytes);
        step = take_sent(connection, 1);
        EXPECT_EQ(step.bytes, std::string_view(whole).substr(1));
        step = take_sent(connection, 0);
        EXPECT_EQ(step.bytes, std::string_view(whole).substr(1));
        const Clock::time_point now = accepted + milliseconds{5};
        // Nothing acknowledged yet: the answer's grace comes before the
        // time without progress.
        EXPECT_EQ(next_deadline(connection, now), now + server.limits.send_grace);
        step = timed_out ? take_time(connection, next_deadline(connection, now))
                         : take_send_failure(connection);
        EXPECT_EQ(step.kind, Step::Kind::close);
        EXPECT_TRUE(closing_logs(connection));
        EXPECT_FALSE(lingers(connection, true));
        EXPECT_EQ(exit_status(connection), 1);
    }
    Connection connection(server.limits, server.routes, accepted);
    Step step = take_bytes(connection, request);
    const std::size_t size = step.bytes.size();
    step = take_sent(connection, size - 1);
    EXPECT_EQ(step.kind, Step::Kind::send);
    EXPECT_EQ(take_sent(connection, 1).kind, Step::Kind::close);
    // Read whole with nothing after it: the close lingers only where the
    // loop's last receive filled its room, and more may wait behind it.
    EXPECT_FALSE(lingers(connection, false));
    EXPECT_TRUE(lingers(connection, true));
    EXPECT_EQ(exit_status(connection), 0);
}

// Bytes after a whole request, in each framing, leave the client maybe still
// sending: the close lingers. The same requests without them close at once.
TEST(Connection, LingersOnlyForBytesAfterTheRequest) {
    const Server server = site_table();
    const std::string chunked =
        "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n";
    for (const std::string& request : {std::string("GET / HTTP/1.1\r\nHost: h\r\n\r\n"),
                                       std::string("POST /echo HTTP/1.1\r\nHost: h\r\n"
                                                   "Content-Length: 2\r\n\r\nhi"),
                                       chunked}) {
        for (const bool more : {false, true}) {
            SCOPED_TRACE(request + (more ? " and more" : ""));
            Connection connection(server.limits, server.routes, accepted);
            Step step = take_bytes(connection, more ? request + "GET" : request);
            ASSERT_EQ(step.kind, Step::Kind::send);
            ASSERT_EQ(take_sent(connection, step.bytes.size()).kind, Step::Kind::close);
            EXPECT_EQ(connection.answer_status, "200 OK");
            EXPECT_EQ(lingers(connection, false), more);
        }
    }
}

// A client that does not take the 100 Continue may still send its body.
TEST(Connection, AContinueTheClientDoesNotTakeStillReadsTheBody) {
    const Server server = site_table();
    const std::string head_text =
        "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    for (const bool timed_out : {false, true}) {
        Connection connection(server.limits, server.routes, accepted);
        Step step = take_bytes(connection, head_text);
        ASSERT_EQ(step.kind, Step::Kind::send);
        EXPECT_EQ(step.bytes, "HTTP/1.1 100 Continue\r\n\r\n");
        step = timed_out ? take_time(connection, next_deadline(connection, accepted))
                         : take_send_failure(connection);
        EXPECT_EQ(step.kind, Step::Kind::receive);
        std::string sent;
        EXPECT_EQ(send_all(connection, take_bytes(connection, "hi"), sent).kind, Step::Kind::close);
        EXPECT_TRUE(sent.ends_with("\r\n\r\nhi")) << sent;
        EXPECT_EQ(exit_status(connection), 0);
    }
}

// The head's deadline runs from the accept, a body's from each wait, and once
// the server stops no wait for the request outlasts the stop's grace.
TEST(Connection, TakesItsDeadlinesFromTheLimitsAndTheStop) {
    Server server = site_table();
    server.limits.head_timeout = milliseconds{300};
    server.limits.body_timeout = milliseconds{7'000};
    Connection connection(server.limits, server.routes, accepted);
    const Clock::time_point later = accepted + milliseconds{100};
    EXPECT_EQ(next_deadline(connection, later), accepted + milliseconds{300});
    take_bytes(connection, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(next_deadline(connection, later), later + milliseconds{7'000});
    EXPECT_TRUE(awaits_request(connection));

    take_stop(connection, later);
    take_stop(connection, later + milliseconds{50});  // the first stop counts
    EXPECT_EQ(next_deadline(connection, later), later + stop_grace);
    // Ending at the stop's deadline closes without an answer, whatever came.
    EXPECT_EQ(take_time(connection, later + stop_grace).kind, Step::Kind::close);
    EXPECT_FALSE(closing_logs(connection));
    EXPECT_FALSE(awaits_request(connection));
}

// Once the request is whole the stop no longer concerns it: the answer has
// the send's time.
TEST(Connection, AStopAfterTheRequestLeavesItsAnswerAlone) {
    const Server server = site_table();
    Connection connection(server.limits, server.routes, accepted);
    EXPECT_EQ(take_bytes(connection, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").kind, Step::Kind::send);
    EXPECT_FALSE(awaits_request(connection));
    take_stop(connection, accepted);
    EXPECT_EQ(next_deadline(connection, accepted), accepted + server.limits.send_grace);
}

// A body has its time without progress and its minimum rate from its first
// wait, whichever ends first; so has an answer, whose rate counts what the
// client acknowledged, and whose cut is logged with how far it came.
TEST(Connection, ABodyAndAnAnswerKeepTheirMinimumRates) {
    const Server server = site_table();  // 20 s of grace, 4000 bytes a second
    const Clock::time_point t0 = accepted + milliseconds{1'000};
    {
        Connection connection(server.limits, server.routes, accepted);
        take_bytes(connection, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 99999\r\n\r\n");
        EXPECT_EQ(next_deadline(connection, t0), t0 + milliseconds{20'000});
        take_bytes(connection, std::string(40'000, 'b'));  // earns 10 s
        EXPECT_EQ(next_deadline(connection, t0 + milliseconds{5'000}), t0 + milliseconds{25'000})
            << "the time without progress first";
        take_bytes(connection, "bbbb");
        EXPECT_EQ(next_deadline(connection, t0 + milliseconds{15'000}), t0 + milliseconds{30'001})
            << "then the rate";
        const Step step = take_time(connection, t0 + milliseconds{30'001});
        EXPECT_TRUE(step.bytes.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << step.bytes;
    }
    struct Case {
        const char* name;
        milliseconds send_timeout;
        std::uint64_t acknowledged;  // by the first wait's end
        milliseconds cut_at;         // from the first wait
        const char* outcome;
    };
    const Case cases[] = {
        {"nothing acknowledged: cut at the grace", milliseconds{30'000}, 0, milliseconds{20'000},
         "too slow"},
        {"8,000 bytes acknowledged: 2 s more, then cut", milliseconds{30'000}, 8'000,
         milliseconds{22'000}, "too slow"},
        {"80,000 bytes: 20 s more, then cut", milliseconds{60'000}, 80'000, milliseconds{40'000},
         "too slow"},
        {"80,000 bytes, but the socket took nothing for 30 s: the look at the rate does not "
         "move that",
         milliseconds{30'000}, 80'000, milliseconds{30'000}, "stalled"},
        {"a shorter time without progress first", milliseconds{5'000}, 0, milliseconds{5'000},
         "stalled"},
    };
    const std::string body(100'000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Limits limits = server.limits;
        limits.send_timeout = c.send_timeout;
        Connection connection(limits, server.routes, accepted);
        Step step = take_bytes(
            connection, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + body);
        ASSERT_EQ(step.kind, Step::Kind::send);
        const std::size_t size = step.bytes.size();
        EXPECT_EQ(take_sent(connection, 90'000).kind, Step::Kind::send);
        Clock::time_point deadline = next_deadline(connection, t0);
        take_acknowledged(connection, c.acknowledged);
        step = take_time(connection, deadline);
        if (step.kind == Step::Kind::send) {
            deadline = next_deadline(connection, deadline);
            step = take_time(connection, deadline);
        }
        EXPECT_EQ(step.kind, Step::Kind::close);
        EXPECT_EQ(deadline, t0 + c.cut_at);
        EXPECT_EQ(closing_outcome(connection),
                  ", cut after 90000 of " + std::to_string(size) + " bytes: " + c.outcome);
        EXPECT_EQ(exit_status(connection), 1);
        EXPECT_FALSE(lingers(connection, true));
    }
}

// A body still to come draws on the server's budget, counted at its declared
// length: past it, 503 with Retry-After before the body is read. A body that
// came whole with its head is never refused.
TEST(Connection, BodiesStillToComeShareTheServersBudget) {
    Server server = site_table();
    server.limits.body_budget = 1'000;
    Scoreboard board;
    ASSERT_TRUE(make_scoreboard(board, 3));
    for (int child = 0; child < 3; ++child) ASSERT_TRUE(take_slot(board, 0, accepted).has_value());
    const auto slots = board.slots.items();
    const std::string declared = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 600\r\n\r\n";
    Connection first(server.limits, server.routes, accepted, Child_view{slots, slots.data()});
    EXPECT_EQ(take_bytes(first, declared).kind, Step::Kind::receive);
    EXPECT_EQ(slots[0].body_bytes.load(), 600U);
    Connection second(server.limits, server.routes, accepted, Child_view{slots, &slots[1]});
    const Step refused = take_bytes(second, declared);
    EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.bytes;
    EXPECT_NE(refused.bytes.find("\r\nRetry-After: 5\r\n"), std::string_view::npos)
        << refused.bytes;
    EXPECT_EQ(slots[1].body_bytes.load(), 0U);
    Connection whole(server.limits, server.routes, accepted, Child_view{slots, &slots[2]});
    const Step answered = take_bytes(whole, declared + std::string(600, 'w'));
    EXPECT_TRUE(answered.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << answered.bytes.substr(0, 40);
}

TEST(RefusalResponse, SaysItsStatusInPlainTextAndNothingForAHead) {
    const struct {
        const char* status;
        const char* body;
    } cases[] = {
        {"408 Request Timeout", "Request timeout"},
        {"413 Content Too Large", "Content too large"},
        {"414 URI Too Long", "URI too long"},
        {"431 Request Header Fields Too Large", "Request header fields too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string body = c.body;
        EXPECT_EQ(without_date(response_to_string(refusal_response(c.status, Request{}))),
                  head(c.status, body.size()) + body);
        std::string text = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
        const Request head_request = request_constructor(text.data());
        EXPECT_EQ(without_date(response_to_string(refusal_response(c.status, head_request))),
                  head(c.status, body.size()));
    }
}

}  // namespace
