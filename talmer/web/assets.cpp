/*
 * Maps a request path to a file compiled into the binary, found by a linear search of the embedded
 * table, and answers 404 for other paths.
 */
#include "talmer/web/assets.h"

namespace talmer {

namespace {

std::string_view content_type(std::string_view name) {
    auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

HttpResponse asset(std::string_view name) {
    for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
        if (kEmbeddedAssets[i].name != name) continue;
        HttpResponse r;
        r.content_type = content_type(name);
        r.body.assign(kEmbeddedAssets[i].body);
        return r;
    }
    return http_text(404, "no such page");
}

}  // namespace

// "/sessions/" is 10 characters long and needs a last part: "/sessions/7" gets the page,
// "/sessions/" and "/sessions/7/x" get 404. Whether the session exists is not checked here.
HttpResponse serve_page(const std::string& path) {
    // One page for every view; its script reads the path.
    if (path == "/" || path == "/diff" || path == "/fleet" ||
        (path.rfind("/sessions/", 0) == 0 && path.size() > 10 && path.find('/', 10) == std::string::npos))
        return asset("app.html");
    // The name starts after the 8 characters of "/assets/".
    if (path.rfind("/assets/", 0) == 0 && path.find('/', 8) == std::string::npos && path.find('%') == std::string::npos)
        return asset(std::string_view(path).substr(8));
    return http_text(404, "no such page");
}

}  // namespace talmer
