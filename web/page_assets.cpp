#include "page_assets.h"

#include <map>
#include <vector>

#include "page_files.h"

namespace vorn::serve {

const Asset* FindAsset(std::string_view url_path) {
  // Built once, on first use (thread-safe), and never destroyed: the table
  // points into the embedded arrays, which live as long as the program.
  static const auto* const assets = [] {
    auto* table = new std::map<std::string_view, Asset>();
    for (const EmbeddedFile* f = kEmbeddedFiles; f->url_path != nullptr; ++f) {
      (*table)[f->url_path] = Asset{{reinterpret_cast<const char*>(f->bytes), f->size}, f->content_type};
    }
    return table;
  }();
  auto it = assets->find(url_path);
  return it == assets->end() ? nullptr : &it->second;
}

std::vector<std::string_view> AssetPaths() {
  std::vector<std::string_view> paths;
  for (const EmbeddedFile* f = kEmbeddedFiles; f->url_path != nullptr; ++f) paths.emplace_back(f->url_path);
  return paths;
}

}  // namespace vorn::serve
