// Prints what the host's shared library answers to two requests.
#include <cstdio>

#include "host_routes.hpp"

int main() {
    for (const char* request :
         {"GET /greet HTTP/1.1\r\nHost: host\r\n\r\n", "GET /other HTTP/1.1\r\nHost: host\r\n\r\n"})
        std::fputs(host_answer(request).c_str(), stdout);
    std::fputs("\n", stdout);
}
