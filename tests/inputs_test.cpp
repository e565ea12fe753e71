/*
 * Checks the helpers that read a client's input: values from URL-encoded text, from a request's
 * query and from a form body, and the peer's address. The first test feeds bare text to
 * urlencoded_value, while the query and form tests build a Request with request_constructor, so
 * parsing and lookup are exercised together. A missing value is std::nullopt and a present but
 * empty one is an empty string, and the tables keep the two apart. The address test opens real
 * loopback and Unix sockets and lends their descriptors to the request.
 */
#include <forkserve/inputs.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "forkserve/unique_fd.hpp"

using namespace forkserve;  // NOLINT(google-build-using-namespace): the names under test

namespace {

TEST(UrlencodedValue, DecodesTheFirstValueOfAName) {
    const struct {
        const char* text;
        const char* name;
        // A std::string can expect the two bytes NUL and x of the %00 row; built without its
        // explicit length, that text would end at the NUL.
        std::optional<std::string> value;
    } cases[] = {
        {"a=1&b=2", "b", "2"},
        {"q=hello%20world", "q", "hello world"},
        {"q=a+b+%2B", "q", "a b +"},
        {"q=100%zz%4", "q", "100%zz%4"},  // a % without two hex digits stays
        {"q=%E2%82%ac", "q", "\xE2\x82\xAC"},
        {"q=%00x", "q", std::string("\0x", 2)},
        {"flag&q=1", "flag", ""},  // a field without "="
        {"q=", "q", ""},
        {"q=1&q=2", "q", "1"},
        {"a%20b=c", "a b", "c"},  // names are decoded too
        {"&&q=x&", "q", "x"},
        {"q=a=b", "q", "a=b"},
        {"qq=1", "q", std::nullopt},
        {"", "q", std::nullopt},
        {"Q=1", "q", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.name);
        EXPECT_EQ(urlencoded_value(c.text, c.name), c.value);
    }
}

// The result owns its bytes, so it outlives the local text that the request points into.
std::optional<std::string> query_of(const std::string& sent, const char* name) {
    std::string text = sent;  // cut in place
    return query_param(request_constructor(text.data()), name);
}

TEST(QueryParam, ReadsTheTargetsQuery) {
    EXPECT_EQ(query_of("GET /s?q=a+b&n=2 HTTP/1.1\r\nHost: h\r\n\r\n", "q"), "a b");
    EXPECT_EQ(query_of("GET http://h/s?n=2 HTTP/1.1\r\nHost: h\r\n\r\n", "n"), "2");
    EXPECT_EQ(query_of("GET /s HTTP/1.1\r\nHost: h\r\n\r\n", "q"), std::nullopt);
    EXPECT_EQ(query_of("GET /s? HTTP/1.1\r\nHost: h\r\n\r\n", "q"), std::nullopt);
}

// A request with a body, as the connection makes it: the head cut, the body beside it.
std::optional<std::string> field_of(const std::string& type, const std::string& body,
                                    const char* name) {
    std::string head = "POST /f HTTP/1.1\r\nHost: h\r\n" +
                       (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n";
    Request request = request_constructor(head.data());
    // The body is only borrowed: the caller's string has to live until form_field has returned its
    // own copy.
    request.body = body.c_str();
    // The size travels beside the pointer, so a NUL does not end the body: in the 12 bytes of the
    // NUL row the value starts at byte 9 and is 3 bytes long.
    request.body_size = body.size();
    return form_field(request, name);
}

TEST(FormField, ReadsOnlyAFormsBody) {
    const std::string form = "application/x-www-form-urlencoded";
    EXPECT_EQ(field_of(form, "text=a%0D%0Ab&x=1", "text"), "a\r\nb");
    EXPECT_EQ(field_of(form + "; charset=UTF-8", "text=x", "text"), "x");
    EXPECT_EQ(field_of("Application/X-WWW-Form-Urlencoded", "text=x", "text"), "x");
    EXPECT_EQ(field_of(form, std::string("a=1&text=x\0y", 12), "text"), std::string("x\0y", 3));
    EXPECT_EQ(field_of(form, "other=1", "text"), std::nullopt);
    EXPECT_EQ(field_of("text/plain", "text=x", "text"), std::nullopt);
    EXPECT_EQ(field_of("multipart/form-data; boundary=b", "text=x", "text"), std::nullopt);
    EXPECT_EQ(field_of("", "text=x", "text"), std::nullopt);
}

// Every field of a default Request is null or zero, and the helpers take it.
TEST(DefaultRequest, IsSafeToAsk) {
    const Request request;
    EXPECT_EQ(request.method, nullptr);
    EXPECT_EQ(request.body, nullptr);
    EXPECT_EQ(request.body_size, 0U);
    EXPECT_EQ(query_param(request, "q"), std::nullopt);
    EXPECT_EQ(form_field(request, "q"), std::nullopt);
    EXPECT_EQ(peer_address(request), "");
}

// The accepted end of a connection to a listener on `family`'s loopback.
Unique_fd accepted_on_loopback(int family, Unique_fd& client) {
    Unique_fd listener(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so the port stays 0 and bind lets the system pick a free one.
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
        ipv4.sin_family = AF_INET;
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof ipv4;
    } else {
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_addr = in6addr_loopback;
        size = sizeof ipv6;
    }
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    // getsockname has to follow bind: it writes the port that was picked into address, which
    // connect then uses.
    if (!listener || bind(listener.get(), raw, size) == -1 || listen(listener.get(), 1) == -1 ||
        getsockname(listener.get(), raw, &size) == -1)
        return Unique_fd();
    client = Unique_fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection into the listen backlog, so connect returns although
    // accept4 has not been called yet.
    if (!client || connect(client.get(), raw, size) == -1) return Unique_fd();
    return Unique_fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(PeerAddress, IsTheClientsAddressOverTcpAndEmptyOverAUnixSocket) {
    Request request;
    Unique_fd client;
    const Unique_fd ipv4 = accepted_on_loopback(AF_INET, client);
    ASSERT_TRUE(ipv4);
    request.client_fd = ipv4.get();
    EXPECT_EQ(peer_address(request), "127.0.0.1");

    // A host without IPv6 on loopback has no such client to ask about.
    if (const Unique_fd ipv6 = accepted_on_loopback(AF_INET6, client)) {
        request.client_fd = ipv6.get();
        EXPECT_EQ(peer_address(request), "::1");
    }

    int ends[2];
    // Asserted before the descriptors are wrapped, since a failed call leaves nothing in ends to
    // own.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Unique_fd near(ends[0]), far(ends[1]);
    request.client_fd = near.get();
    EXPECT_EQ(peer_address(request), "");
}

}  // namespace
