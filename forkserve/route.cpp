// One entry of the route table: a method, a path and the handler that answers them.
#include "route.hpp"

Route route_constructor(std::string_view path, std::string_view method, Route_Callback callback) {
    return Route{std::string(path), std::string(method), callback};
}
