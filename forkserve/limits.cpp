// What one connection may take: the check that a server can run with it.
#include <forkserve/limits.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace forkserve {

namespace {

std::string time_fault(const char* name, std::chrono::milliseconds time) {
    if (time.count() <= 0) return std::string("limits.") + name + " must be more than 0 ms";
    if (time > max_limit_time)
        return std::string("limits.") + name + " must be at most " +
               std::to_string(max_limit_time.count()) + " ms";
    return {};
}

}  // namespace

std::string limits_fault(const Limits& limits) {
    // A head of no bytes refuses every request, a body of none every body,
    // no children answers nothing and leaves the parent waiting for ever.
    if (limits.max_head_size == 0) return "limits.max_head_size must be more than 0";
    if (limits.max_body_size == 0) return "limits.max_body_size must be more than 0";
    if (limits.max_children <= 0) return "limits.max_children must be more than 0";
    if (limits.acceptors < 0) return "limits.acceptors must be 0 or more";
    for (const auto& [name, time] :
         {std::pair{"head_timeout", limits.head_timeout},
          std::pair{"body_timeout", limits.body_timeout},
          std::pair{"send_timeout", limits.send_timeout},
          std::pair{"body_grace", limits.body_grace}, std::pair{"send_grace", limits.send_grace}})
        if (std::string fault = time_fault(name, time); !fault.empty()) return fault;
    return {};
}

}  // namespace forkserve
