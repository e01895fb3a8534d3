#pragma once
// The monitor's page (HTML, CSS and JavaScript written for it, no outside library), compiled into
// the library from zqecg/web/page/: nothing is read from disk or fetched at run time.
#include <string_view>

namespace zq::web {

struct PageAsset {
    std::string_view path;         // "/", "/app.js", ...
    std::string_view contentType;  // with its charset
    std::string_view body;
};

// The asset served at path, or null.
const PageAsset* pageAsset(std::string_view path);

}  // namespace zq::web
