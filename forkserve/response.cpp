// An HTTP response under construction and its text form on the wire.
#include "response.hpp"

Response response_constructor(std::string_view version, std::string_view status,
                              std::string_view body) {
    return Response{std::string(version), std::string(status), std::string(body), {}};
}

void add_header(Response& response, std::string_view key, std::string_view value) {
    response.headers.push_back(header_constructor(key, value));
}

std::string response_to_string(const Response& response) {
    // One allocation: the exact length is known before anything is copied.
    std::size_t length =
        response.version.size() + 1 + response.status.size() + 2 + 2 + response.body.size();
    for (const Header& header : response.headers)
        length += header.key.size() + 2 + header.value.size() + 2;

    std::string text;
    text.reserve(length);
    text.append(response.version).append(" ").append(response.status).append("\r\n");
    for (const Header& header : response.headers)
        text.append(header.key).append(": ").append(header.value).append("\r\n");
    text.append("\r\n").append(response.body);
    return text;
}
