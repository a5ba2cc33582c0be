// The page's files as the build embeds them (see embed.cmake). Internal to
// vorn_page: callers use page_assets.h.
#pragma once

#include <cstddef>

namespace vorn::serve {

struct EmbeddedFile {
  const char* url_path;  // "/" for index.html, "/webapi/openapi.json", otherwise "/" + the file name
  const unsigned char* bytes;
  size_t size;
  const char* content_type;
};

// Every embedded file, ended by an entry whose url_path is null.
extern const EmbeddedFile kEmbeddedFiles[];

}  // namespace vorn::serve
