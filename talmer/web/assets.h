// The web view's pages, scripts and styles, embedded in the binary at build
// time from the files in talmer/web/ (see embed_assets.cmake): nothing is
// read from the file system, and nothing a page loads comes from elsewhere.
#ifndef TALMER_WEB_ASSETS_H
#define TALMER_WEB_ASSETS_H

#include <cstddef>
#include <string>
#include <string_view>

#include "talmer/http_server.h"

namespace talmer {

struct EmbeddedAsset {
    std::string_view name;  // file name in talmer/web/
    std::string_view body;
};
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// The page or asset at PATH ("/", "/sessions/ID", "/diff", "/fleet", "/assets/NAME"),
// or 404.
HttpResponse serve_page(const std::string& path);

}  // namespace talmer

#endif
