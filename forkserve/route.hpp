// One entry of the route table: a method, a path and the handler that answers them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"

// Produces a response body for a request; an empty optional means the handler
// had no text to give (for the site, a page file that could not be read).
using Route_Callback = std::optional<std::string> (*)(Request request);

struct Route {
    std::string path;
    std::string method;
    Route_Callback callback;
};

// Returns a route holding copies of `path` and `method`, and the callback itself.
Route route_constructor(std::string_view path, std::string_view method, Route_Callback callback);
