// One entry of the route table: a method, a path, the type of what it answers
// and the handler that answers them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request.hpp"

namespace forkserve {

// Produces a response body for a request; an empty optional means the handler
// had no text to give (for the site, a page file that could not be read).
using Route_Callback = std::optional<std::string> (*)(Request request);

// The type of a route that declares none: plain text, so that a handler that
// hands back what a client sent is never taken by a browser for a page.
inline constexpr std::string_view default_content_type = "text/plain; charset=utf-8";

struct Route {
    std::string path;
    std::string method;
    Route_Callback callback;
    std::string content_type;  // the Content-Type of the route's answers
};

// Returns a route holding copies of `path`, `method` and `content_type`, and
// the callback itself.
Route route_constructor(std::string_view path, std::string_view method, Route_Callback callback,
                        std::string_view content_type = default_content_type);

// The first route of `routes` whose method and path equal the given ones byte
// for byte, or null. The pointer is into the table.
const Route* match_route(const std::vector<Route>& routes, std::string_view method,
                         std::string_view path);

// The route of `routes` that answers `request`: the one matching its method
// and the path of its target (request_path, so the query takes no part), or,
// for a HEAD that no HEAD route takes, the GET route of that path. Null for
// none, and for a request with a refusal.
const Route* route_for(const std::vector<Route>& routes, const Request& request);

}  // namespace forkserve
