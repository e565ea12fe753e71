// One entry of the route table: a method, a path, and what answers them,
// either a callback that gives a body or a handler that gives a whole answer.
#pragma once

#include <forkserve/request.hpp>
#include <forkserve/response.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace forkserve {

// Produces a response body for a request; an empty optional means the handler
// had no text to give (for the site, a page file that could not be read).
using Route_Callback = std::optional<std::string> (*)(Request request);

// Produces the whole answer to a request: its status, its headers and its
// body (reply makes one). Any callable, so it may carry state of its own.
// The server adds the framing headers itself (handler.hpp says which).
using Handler = std::function<Response(const Request& request)>;

struct Route {
    std::string path;  // exact, or ending in "/*" for every path beneath it
    std::string method;
    Route_Callback callback = nullptr;  // null for a handler's route
    std::string content_type;           // the Content-Type of the callback's answers
    Handler handler{};                  // empty for a callback's route
};

// Returns a route holding copies of `path`, `method` and `content_type`, and
// the callback itself.
Route route_constructor(std::string_view path, std::string_view method, Route_Callback callback,
                        std::string_view content_type = default_content_type);

// What makes a route unusable, as a short phrase ("the path holds '?'"), or
// empty when it has nothing: a method that is not a token; a path that does
// not begin with "/" or holds "?", "#", a space or another control byte; a
// Content-Type that could not stand as a header's value.
std::string route_mistake(std::string_view method, std::string_view path,
                          std::string_view content_type);

// For a prefix route ("/pastes/*"), what the paths beneath it begin with
// ("/pastes/"); nullopt for an exact route.
std::optional<std::string_view> route_prefix(const Route& route);

// The first route of `routes` whose method and path equal the given ones byte
// for byte, or null. The pointer is into the table.
const Route* match_route(const std::vector<Route>& routes, std::string_view method,
                         std::string_view path);

// The route of `routes` that answers `method` on `path` (a request's path,
// without its query): a route of exactly that path first, then the prefix
// route ("/pastes/*") with the longest prefix the path begins with
// ("/pastes/"); at each, the first route of the method, or, for a HEAD that
// no HEAD route takes, the GET route. Null for none.
const Route* find_route(const std::vector<Route>& routes, std::string_view method,
                        std::string_view path);

// The route of `routes` that answers `request`, by the path of its target
// (request_path, so the query takes no part), as find_route chooses it. Null
// for none, and for a request with a refusal.
const Route* route_for(const std::vector<Route>& routes, const Request& request);

}  // namespace forkserve
