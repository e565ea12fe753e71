// The server core: the route table, the listening socket and the
// fork-per-connection loop, plus the page loader that handlers use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confine.hpp"
#include "request.hpp"
#include "response.hpp"
#include "route.hpp"

struct Server {
    const char* port;           // not owned: the caller's text must outlive the server
    std::vector<Route> routes;  // in registration order
    // Set before launch to confine the server's processes (confine.hpp);
    // none, the default, leaves them as the host's process is.
    std::optional<Confinement> confinement;

    std::int32_t route_count() const { return static_cast<std::int32_t>(routes.size()); }
};

// Returns a server with no routes that refers to (does not copy) `port`.
Server server_constructor(const char* port);

// Appends a route; the texts are copied. Its answers carry `content_type` as
// their Content-Type. An earlier route with the same method and path keeps
// winning the lookup.
void add_route(Server& server, std::string_view method, std::string_view path,
               Route_Callback callback, std::string_view content_type = default_content_type);

// Returns the first route whose method and path equal the given ones byte for
// byte, or null. An absent method or path matches nothing. The pointer is into
// the table and stays valid until the next add_route.
const Route* match_route(const Server& server, const char* method, const char* path);

// Returns the answer to `request` as it goes on the wire: the first matching
// route's text with 200, a 404 when no route matches, a 500 when the route's
// callback gives no text; then the headers Content-Length (the body's length),
// Content-Type (the route's type; plain text for the 404 and the 500) and
// Connection: close. A request whose method is exactly HEAD and that no HEAD
// route matches is answered as the GET route of its path would answer it. A
// HEAD request gets its status and headers with an empty body. Runs the
// route's callback.
Response answer_request(const Server& server, const Request& request);

// Flushes the host's buffered standard I/O, listens on the socket that a
// service manager passed (take_activated_socket) or else on the server's port
// on every local IPv4 address, confines itself and so every later child with
// the server's confinement if it has one (a line on standard error says what
// the kernel lacks), and answers each connection in a child process of its
// own until SIGTERM: then it accepts no more, waits for every child to finish
// and exits with status 0. Exits with status 1 when the listening socket
// cannot be set up or the confinement cannot be applied. A child runs the
// callback with the signal actions the parent set back to their defaults and
// with neither socket inherited by a program it starts; it ends through _exit
// after flushing standard I/O, so the host's exit handlers and static
// destructors run only in the host's own process.
[[noreturn]] void launch(Server& server);

// The listening socket, once launch has set it up.
extern int sockfd;

// Returns the whole contents of the file at `path` (relative to the working
// directory), every byte of it; on failure writes one "read_file: ..." line on
// standard error and returns nullopt. Reads the file anew on every call.
// Anything but a regular file is a failure, and never blocks the call (a FIFO
// without a writer, a device).
std::optional<std::string> read_file(const char* path);
