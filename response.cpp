// An HTTP response under construction and its text form on the wire.
#include "response.hpp"

Response response_constructor(std::string_view version, std::string_view status,
                              std::string_view body) {
    return Response{std::string(version), std::string(status), std::string(body), {}};
}

// Appends without looking for an earlier header of the same key, so a repeated key gives two
// lines, in the order they were added.
void add_header(Response& response, std::string_view key, std::string_view value) {
    response.headers.push_back(header_constructor(key, value));
}

std::string response_to_string(const Response& response) {
    std::string text;
    // The 64 spare bytes allow for separators and short headers; longer ones just make the string
    // grow.
    text.reserve(response.version.size() + response.status.size() + response.body.size() + 64);
    text.append(response.version).append(" ").append(response.status).append("\r\n");
    for (const Header& header : response.headers)
        text.append(header.key).append(": ").append(header.value).append("\r\n");
    text.append("\r\n").append(response.body);
    return text;
}
