// The control socket of vorn-webapi serve: a Unix stream socket on which
// `vorn-webapi reload` asks the running server to reload and waits for its
// answer, so that a reload's caller (systemctl reload, a certificate
// renewal hook) learns whether the new files were put in use and, if not,
// why.
//
// One exchange per connection: the client sends "reload\n"; the server
// answers one line, "ok TEXT" (what was put in use) or "error TEXT" (why
// nothing changed), and closes. Only root and the server's own user may
// ask (the socket is made mode 0600 and the peer's credentials are checked).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <vorn/unique_fd.h>

namespace vorn::serve {

// Where the service's server listens (its unit's runtime directory), and
// where vorn-webapi reload asks by default.
constexpr char kServiceControlSocket[] = "/run/vorn-webapi/control";

// Binds and listens on `path` (a stale socket there is removed first; any
// other kind of file is not), mode 0600. False with *error.
[[nodiscard]] bool ListenControl(const std::string& path, vorn::UniqueFd* fd, std::string* error);

// Accepts one connection on `listener` and reads its request line within
// `wait`. Returns the connection with the request in *request ("reload");
// an invalid descriptor when none could be taken, when the peer is neither
// root nor `own_uid` (it is answered "error" and closed) or when it sent no
// line in time.
vorn::UniqueFd AcceptControl(int listener, uid_t own_uid, std::string* request, std::chrono::milliseconds wait);

// Writes the one-line answer and closes the connection.
void AnswerControl(vorn::UniqueFd connection, bool ok, const std::string& text);

// The client side: asks the server at `path` to do `request` and waits up
// to `wait` for its answer. True when it answered "ok"; *text holds the
// answer's text, or why there was none.
[[nodiscard]] bool AskControl(const std::string& path, const std::string& request, std::chrono::milliseconds wait,
                              std::string* text);

}  // namespace vorn::serve
