// One entry of the route table: a method, a path, the type of what it answers
// and the handler that answers them; and the lookup in a table of them.
#include <forkserve/route.hpp>

namespace forkserve {

Route route_constructor(std::string_view path, std::string_view method, Route_Callback callback,
                        std::string_view content_type) {
    return Route{std::string(path), std::string(method), callback, std::string(content_type)};
}

const Route* match_route(const std::vector<Route>& routes, std::string_view method,
                         std::string_view path) {
    for (const Route& route : routes)
        if (route.path == path && route.method == method) return &route;
    return nullptr;
}

const Route* route_for(const std::vector<Route>& routes, const Request& request) {
    if (request.refusal != nullptr || request.method == nullptr) return nullptr;
    const std::string_view method = request.method, path = request_path(request);
    if (const Route* route = match_route(routes, method, path)) return route;
    // A HEAD must get the status and headers its GET would (RFC 9110 9.3.2).
    if (method == "HEAD") return match_route(routes, std::string_view("GET"), path);
    return nullptr;
}

}  // namespace forkserve
