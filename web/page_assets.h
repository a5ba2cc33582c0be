// The administration page of paired clients: its files (HTML, CSS,
// JavaScript modules, the error table), embedded into the program at build
// time, and what the HTTP layer must do to serve them.
//
// Contract for the HTTP layer:
//   GET|HEAD PATH          for every PATH that FindAsset knows ("/" is the
//                          page itself): status 200, the asset's body and its
//                          Content-Type, and every header of kPageHeaders.
//                          No session is needed: the files hold no data.
//                          Any other path outside the API: 404.
//   GET /?token=TOKEN      login. With the right token (compared in constant
//                          time): set the session cookie (HttpOnly,
//                          SameSite=Strict, Path=/) and answer 303 to "/", so
//                          that the token leaves the address bar and the
//                          history. With a wrong or repeated token: status 401
//                          with the page's body and headers, and no cookie
//                          (the page then says that the link is not valid).
//   POST /login            login from the page's form, field "token": from
//                          the page's own origin only (as cookie requests
//                          below), 200 with the session cookie and
//                          {"access": "full"} (or "read-only") for a right
//                          token, 401 otherwise, 403 from another origin.
//   "{{host}}", "{{token-file}}", "{{access}}" in the page are filled in by
//                          the server (HTML-escaped): its host name, the path
//                          of the token file it reads, and the kind of login
//                          the request carries ("full", "read-only", "none");
//                          "{{entry}}" names the module that starts the
//                          page: "/app.js" for the pairings of this server
//                          (vorn-webapi serve), "/fleet.js" for those of a
//                          console's servers (vorn-webapi fleet).
//   /webapi/entry.cgi      the API; needs the Bearer token or the session
//                          cookie, and a cookie request must come from the
//                          page's own origin. Without access it answers code
//                          105 (the page then asks to log in again).
// The page calls the API with POST and a form body, sends the session cookie
// (credentials "same-origin") and asks for referrer policy "same-origin" on
// its own requests, so that they carry Origin and Referer to its server
// although the page is served with "Referrer-Policy: no-referrer". A page
// on an address that is not loopback gets no Sec-Fetch-* headers from the
// browser: the origin check must then go by Origin.
//
// Thread safety: everything here is constant after the first call; any
// thread may call FindAsset at any time, also concurrently.
#pragma once

#include <string_view>
#include <vector>

namespace vorn::serve {

struct Asset {
  std::string_view body;          // the file's bytes, valid for the whole run
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
};

// The asset served at `url_path` (the path alone, without a query), or null
// when there is none. "/" is the page; "/index.html" is not served.
const Asset* FindAsset(std::string_view url_path);

// The path of every asset, in the order the build embeds them.
std::vector<std::string_view> AssetPaths();

struct Header {
  std::string_view name;
  std::string_view value;
};

// The headers that every answer of an asset (and best every answer of the
// server) carries. The policy allows scripts, styles, images and requests
// from the page's own origin only: no inline script or style, no frames
// around the page, no form posts, no base URL change. Nothing is cached,
// since the page shows an administrator's data after login.
inline constexpr Header kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
    {"Cache-Control", "no-store"},
};

}  // namespace vorn::serve
