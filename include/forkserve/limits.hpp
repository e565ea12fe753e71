// What one connection may take, and what the server may hold at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace forkserve {

// What one connection may take: bytes, time, and processes for all of them
// at once. A host changes them on its Server before launch.
struct Limits {
    // The request line and header lines, with the blank line that ends them:
    // past it, 431 (414 when the request line alone is longer).
    std::size_t max_head_size = std::size_t{8} * 1024;
    // A body's bytes, as declared or as decoded: past it, 413.
    std::size_t max_body_size = std::size_t{1024} * 1024;
    // The whole head, from the connection's start: a connection that sent
    // nothing is then closed, one that sent part of a request gets 408.
    std::chrono::milliseconds head_timeout{20'000};
    // Between two pieces of a body: past it, 408.
    std::chrono::milliseconds body_timeout{20'000};
    // A body in all, from its first wait: body_grace, and a second more for
    // every body_min_rate bytes that have come (0: no rate); past it, 408. A
    // client far below the rate is cut soon after the grace, one that keeps
    // it never: 4000 bytes/s is half of what a 64 kbit/s link carries.
    std::chrono::milliseconds body_grace{20'000};
    std::uint32_t body_min_rate = 4'000;
    // Between two pieces of an answer taken by the client: past it the child
    // ends as a failed send.
    std::chrono::milliseconds send_timeout{30'000};
    // An answer in all, from its first send that had to wait: send_grace, and
    // a second more for every send_min_rate bytes the client has acknowledged
    // (0: no rate); past it the child ends as a failed send.
    std::chrono::milliseconds send_grace{20'000};
    std::uint32_t send_min_rate = 4'000;
    // Children alive at once; at the bound the server accepts nothing, and
    // new connections wait in the listening socket's backlog, until one ends,
    // or until an accepting process ends the child that has waited longest
    // for its request (a second at least, whichever accepting process forked
    // it) to make room for one. A waiting
    // child costs about 105 KiB of memory, so 2048 take some 210 MiB.
    int max_children = 2048;
    // The body bytes all children may hold at once; a request whose body
    // would pass it, and is not already in, gets 503 with Retry-After before
    // it is read (0: no budget). A body is counted at its declared length, a
    // chunked one at max_body_size.
    std::size_t body_budget = std::size_t{32} * 1024 * 1024;

    // Processes that accept connections from the one listening socket and
    // fork their children, under one more that starts them and passes the
    // stop on. 0, the default, is one per CPU the server may run on (its
    // affinity mask, as taskset or systemd's CPUAffinity= set it). One is
    // the single process that accepts, forks and reaps every connection in
    // turn, which saturates one CPU at about 12,000 connections a second;
    // choose it on a machine with one CPU for the server. The bound above
    // holds for all together.
    int acceptors = 0;
};

// The longest time limit a Limits may hold: the waits take whole milliseconds
// in an int. About 24 days.
inline constexpr std::chrono::milliseconds max_limit_time{2'147'483'647};

// What is wrong with `limits`, as "limits.FIELD ..." naming the first field
// that no server can run with (a size, a time or a count of zero or less, a
// time past max_limit_time); empty when every field can be used. launch
// refuses to start with such limits.
std::string limits_fault(const Limits& limits);

}  // namespace forkserve
