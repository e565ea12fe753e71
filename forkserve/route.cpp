// One entry of the route table: a method, a path, and what answers them;
// the checks a route must pass, and the lookup in a table of them.
#include <forkserve/header.hpp>
#include <forkserve/route.hpp>

namespace forkserve {

Route route_constructor(std::string_view path, std::string_view method, Route_Callback callback,
                        std::string_view content_type) {
    return Route{std::string(path), std::string(method), callback, std::string(content_type), {}};
}

std::string route_mistake(std::string_view method, std::string_view path,
                          std::string_view content_type) {
    if (!is_token(method)) return "the method is not a token";
    if (path.empty() || path.front() != '/') return "the path does not begin with '/'";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '?') return "the path holds '?'";
        if (c == '#') return "the path holds '#'";
        if (byte <= 0x20 || byte == 0x7F) return "the path holds a space or a control byte";
    }
    if (!is_valid_header("Content-Type", content_type))
        return "the Content-Type holds CR, LF or NUL";
    return {};
}

std::optional<std::string_view> route_prefix(const Route& route) {
    const std::string_view path = route.path;
    if (path.size() < 2 || path.substr(path.size() - 2) != "/*") return std::nullopt;
    return path.substr(0, path.size() - 1);
}

namespace {

// How well `route` answers `method`: 2 for its own method, 1 for a HEAD that
// its GET answers (a HEAD must get the head its GET would, RFC 9110 section
// 9.3.2), 0 not at all.
int method_fit(const Route& route, std::string_view method) {
    if (route.method == method) return 2;
    return method == "HEAD" && route.method == "GET" ? 1 : 0;
}

}  // namespace

const Route* find_route(const std::vector<Route>& routes, std::string_view method,
                        std::string_view path) {
    // Ranked by the path first (exact above every prefix, a longer prefix
    // above a shorter), then by the method's fit; the first of a rank wins.
    const Route* best = nullptr;
    std::size_t best_rank = 0;
    for (const Route& route : routes) {
        const int fit = method_fit(route, method);
        if (fit == 0) continue;
        std::size_t path_rank = 0;
        if (const std::optional<std::string_view> prefix = route_prefix(route)) {
            if (path.substr(0, prefix->size()) == *prefix) path_rank = 1 + prefix->size();
        } else if (route.path == path) {
            path_rank = path.size() + 2;  // above a prefix of the whole path
        }
        if (path_rank == 0) continue;
        const std::size_t rank = path_rank * 4 + static_cast<std::size_t>(fit);
        if (rank > best_rank) {
            best = &route;
            best_rank = rank;
        }
    }
    return best;
}

const Route* match_route(const std::vector<Route>& routes, std::string_view method,
                         std::string_view path) {
    for (const Route& route : routes)
        if (route.path == path && route.method == method) return &route;
    return nullptr;
}

const Route* route_for(const std::vector<Route>& routes, const Request& request) {
    if (request.refusal != nullptr || request.method == nullptr) return nullptr;
    return find_route(routes, request.method, request_path(request));
}

}  // namespace forkserve
