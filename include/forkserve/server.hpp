// The server core: the route table, the listening socket and the
// fork-per-connection loop, plus the page loader that handlers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confine.hpp"
#include "limits.hpp"
#include "request.hpp"
#include "route.hpp"

namespace forkserve {

struct Server {
    const char* port;           // not owned: the caller's text must outlive the server
    std::vector<Route> routes;  // in registration order
    Limits limits;
    // Set before launch to confine the server's processes (confine.hpp);
    // none, the default, leaves them as the host's process is.
    std::optional<Confinement> confinement;

    std::int32_t route_count() const { return static_cast<std::int32_t>(routes.size()); }
};

// Returns a server with no routes that refers to (does not copy) `port`.
Server server_constructor(const char* port);

// Appends a route; the texts are copied. Its answers carry `content_type` as
// their Content-Type. An earlier route with the same method and path keeps
// winning the lookup. A path ending in "/*" takes every path beneath it (see
// route_for). A route that could never be answered right (route_mistake says
// why) ends the program with status 1 and one line on standard error naming
// it, before anything listens.
void add_route(Server& server, std::string_view method, std::string_view path,
               Route_Callback callback, std::string_view content_type = default_content_type);

// Appends a route answered by `handler`, which gives the whole answer; the
// server adds Content-Length, Date and Connection: close, and answers 500 for
// a handler that sets those or gives a status outside 200 to 599
// (docs/embedding.md has it all). The handler is moved in and lives in every
// child. Refused as add_route refuses, and so is an empty
// handler.
void add_handler(Server& server, std::string_view method, std::string_view path, Handler handler);

// Returns the first route whose method and path equal the given ones byte for
// byte, or null. An absent method or path matches nothing. The pointer is into
// the table and stays valid until the next add_route.
const Route* match_route(const Server& server, const char* method, const char* path);
const Route* match_route(const Server& server, std::string_view method, std::string_view path);

// The route that answers `request`, by the path of its target (request_path,
// so the query takes no part): a route of exactly that path first, then the
// prefix route ("/pastes/*") with the longest prefix the path begins with
// ("/pastes/"); at each, the first route of the request's method, or, for a
// HEAD that no HEAD route takes, the GET route. Null for none, and for a
// request with a refusal.
const Route* route_for(const Server& server, const Request& request);

// Flushes the host's buffered standard I/O, ends the process with status 1
// and one line on standard error when server.limits has a fault
// (limits_fault), listens on the socket that a
// service manager passed (take_activated_socket) or else on the server's port
// on every local IPv4 address, confines itself and so every later child with
// the server's confinement if it has one (a line on standard error says what
// the kernel lacks), and answers each connection in a child process of its
// own (at most limits.max_children at once) until SIGTERM: then it accepts no
// more, ends the children still waiting for their request, waits for the
// others to finish their answers and exits with status 0. With
// limits.acceptors other than 1, the connections are accepted by that many
// processes, each forking and reaping its own children, under this one,
// which starts again one that dies (a line on standard error) and passes
// SIGTERM on to them. Exits with status 1 when the listening socket cannot
// be set up or the confinement cannot be applied. A child runs the callback
// with the host's signal mask and actions (the server's signals are blocked
// in its own processes, never caught) and with neither socket inherited by a
// program it starts; it ends through _exit after flushing standard I/O, so
// the host's exit handlers and static destructors run only in the host's
// own process.
[[noreturn]] void launch(Server& server);

// This accepting process's listening socket once launch has set it up, else -1.
int listening_socket();

// Returns the whole contents of the file at `path` (relative to the working
// directory), every byte of it; on failure writes one "read_file: ..." line on
// standard error and returns nullopt. Reads the file anew on every call.
// Anything but a regular file is a failure, and never blocks the call (a FIFO
// without a writer, a device).
std::optional<std::string> read_file(const char* path);

}  // namespace forkserve
