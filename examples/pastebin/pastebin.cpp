// A paste store on the forkserve core: texts posted to /pastes are kept in an
// SQLite database and served back byte for byte at /pastes/ID. Listens on
// port 8090; keeps its data in the folder its first argument names (data/ by
// default, made if missing), the one place its confined processes may write.
#include <forkserve/inputs.hpp>
#include <forkserve/server.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store.hpp"

using forkserve::reply;
using forkserve::Request;
using forkserve::Response;

namespace {

constexpr std::string_view home_page = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Pastebin</title></head>
<body>
<h1>Pastebin</h1>
<form method="post" action="/pastes">
<p><textarea name="text" rows="20" cols="80" aria-label="Text to paste"></textarea></p>
<p><button type="submit">Paste</button></p>
</form>
</body>
</html>
)";

constexpr std::string_view text_type = "text/plain; charset=utf-8";

// What POST /pastes keeps: the text field of a form (the page's own post),
// else the body as it came (curl's --data-binary types a file as a form too).
std::string posted_text(const Request& request) {
    if (std::optional<std::string> field = forkserve::form_field(request, "text"))
        return std::move(*field);
    return {request.body, request.body_size};
}

// The ID in a path beneath /pastes/.
std::string_view paste_id(const Request& request) {
    return forkserve::request_path(request).substr(std::string_view("/pastes/").size());
}

Response not_found() { return reply(404, "No such paste.\n"); }

void add_routes(forkserve::Server& server, const std::string& database) {
    forkserve::add_handler(server, "GET", "/", [](const Request&) {
        return reply(200, home_page, "text/html; charset=utf-8");
    });
    forkserve::add_handler(server, "POST", "/pastes", [database](const Request& request) {
        const std::string text = posted_text(request);
        if (text.empty()) return reply(400, "The paste is empty.\n");
        const std::string id = add_paste(database, text);
        Response answer = reply(303, "See /pastes/" + id + "\n");
        forkserve::add_header(answer, "Location", "/pastes/" + id);
        return answer;
    });
    forkserve::add_handler(server, "GET", "/pastes/*", [database](const Request& request) {
        const std::optional<std::string> text = find_paste(database, paste_id(request));
        if (!text) return not_found();
        Response answer = reply(200, *text, text_type);
        forkserve::add_header(answer, "X-Content-Type-Options", "nosniff");
        return answer;
    });
    forkserve::add_handler(server, "DELETE", "/pastes/*", [database](const Request& request) {
        return remove_paste(database, paste_id(request)) ? reply(204) : not_found();
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : "data";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "pastebin: %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    const std::string database = (std::filesystem::absolute(folder) / "pastes.db").string();
    if (const std::string failure = create_store(database); !failure.empty()) {
        std::fprintf(stderr, "pastebin: %s\n", failure.c_str());
        return 1;
    }

    forkserve::Server server = forkserve::server_constructor("8090");
    add_routes(server, database);
    // Every request is a child of its own that opens the database, so its
    // processes may write beneath the data folder and nowhere else, and
    // make the calls SQLite's locking and syncing need (store.hpp).
    server.confinement = forkserve::Confinement{
        .extra_system_calls = store_system_calls(),
        .writable_folders = {std::filesystem::absolute(folder).string()},
    };
    forkserve::launch(server);
}
