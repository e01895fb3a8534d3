/*
 * Looks a request path up in a small table built at compile time, in which two paths share the
 * index page's body.
 */
#include "zqecg/web/PageAssets.h"

#include <array>

namespace zq::web {
namespace {

// page_*.inc: each file of zqecg/web/page/ as one raw string literal (see embed_page.cmake).
constexpr std::string_view kIndexHtml =
#include "page_index_html.inc"
    ;
constexpr std::string_view kAppJs =
#include "page_app_js.inc"
    ;
constexpr std::string_view kAppCss =
#include "page_app_css.inc"
    ;

constexpr std::array<PageAsset, 4> kAssets{{
    {"/", "text/html; charset=utf-8", kIndexHtml},
    {"/index.html", "text/html; charset=utf-8", kIndexHtml},
    {"/app.js", "text/javascript; charset=utf-8", kAppJs},
    {"/app.css", "text/css; charset=utf-8", kAppCss},
}};

}  // namespace

// Matches the whole path exactly, so "/app.js?v=1" finds nothing. The pointer leads into a
// constant table and stays valid for the life of the program.
const PageAsset* pageAsset(std::string_view path) {
    for (const auto& a : kAssets)
        if (a.path == path) return &a;
    return nullptr;
}

}  // namespace zq::web
