// One entry of the route table: a method, a path, the type of what it answers
// and the handler that answers them.
#include <forkserve/route.hpp>

namespace forkserve {

Route route_constructor(std::string_view path, std::string_view method, Route_Callback callback,
                        std::string_view content_type) {
    return Route{std::string(path), std::string(method), callback, std::string(content_type)};
}

}  // namespace forkserve
