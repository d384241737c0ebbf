#pragma once
// The bytes of src/admin/status_page.* and favicon.svg, compiled into the
// binary at build time so that the page needs no file and no other host.
#include <string_view>

extern const std::string_view kStatusPageHtml;
extern const std::string_view kStatusPageCss;
extern const std::string_view kStatusPageJs;
extern const std::string_view kFaviconSvg;
