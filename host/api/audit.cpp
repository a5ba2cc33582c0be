#include "api/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <cstdint>
#include <set>
#include <sstream>
#include <string_view>

#include <gnutls/crypto.h>
#include <vorn/webapi.h>

#include "front_end/request_fields.h"

namespace vorn::serve {

namespace {

// Of the label's keyed hash: 16 hex digits, so that the labels of different
// tokens do not meet by chance.
constexpr size_t kLabelBytes = 8;

// The ids of a request's "id": the text, or the elements of the array;
// none for a missing one. Always an array.
Json::Value IdArray(const Json::Value& id) {
  if (id.isArray()) return id;
  Json::Value ids(Json::arrayValue);
  if (!id.isNull()) ids.append(id);
  return ids;
}

// `text` cut to at most `bytes`, not inside a UTF-8 sequence; *cut set when it was.
std::string Cut(const std::string& text, size_t bytes, bool* cut) {
  if (text.size() <= bytes) return text;
  *cut = true;
  size_t n = bytes;
  while (n > 0 && n > bytes - 3 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// `value` as a refused call's line holds it: a text cut to `bytes`, another
// value as its JSON text, cut the same.
Json::Value Bounded(const Json::Value& value, size_t bytes, bool* cut) {
  if (value.isNull() || value.isBool() || value.isNumeric()) return value;
  return Cut(value.isString() ? value.asString() : OneLine(value), bytes, cut);
}

// A refused call's entry made bounded (audit.h).
void BoundRefused(Json::Value* entry) {
  bool cut = false;
  for (const char* name : {"api", "method", "id_type"}) {
    if (entry->isMember(name)) (*entry)[name] = Bounded((*entry)[name], AuditJournal::kRefusedTextBytes, &cut);
  }
  if (entry->isMember("ids")) {
    const Json::Value& all = (*entry)["ids"];
    Json::Value ids(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < all.size(); ++i) {
      if (ids.size() == AuditJournal::kRefusedIds) {
        cut = true;
        break;
      }
      ids.append(Bounded(all[i], AuditJournal::kRefusedIdBytes, &cut));
    }
    (*entry)["ids_total"] = all.size();
    (*entry)["ids"] = std::move(ids);
  }
  (*entry)["refused"] = true;
  if (cut) (*entry)["cut"] = true;
}

}  // namespace

namespace {

// The length of the UTF-8 sequence of one character that is no control at
// the start of `text`; 0 when none starts there.
size_t CharacterBytes(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first >= 0x20 && first < 0x7F) return 1;
  const size_t n = first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                   : first >= 0xF0 && first <= 0xF4                                     ? 4
                                                                                        : 0;
  if (n == 0 || text.size() < n) return 0;
  uint32_t code = first & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return code <= 0x9F ? 0 : n;  // C1 controls
}

}  // namespace

std::string AttributionOf(const HttpRequest& request, const char* name) {
  if (request.HeaderCount(name) != 1) return "";
  const std::string value = request.Header(name);
  std::string out;
  for (size_t at = 0; at < value.size();) {
    const size_t n = CharacterBytes(std::string_view(value).substr(at));
    const size_t kept = n == 0 ? 1 : n;  // a byte of no character is one "?"
    if (out.size() + kept > kAttributionBytes) break;
    out += n == 0 ? std::string("?") : value.substr(at, n);
    at += kept;
  }
  return out;
}

Json::Value AuditEntry(const AuditFacts& facts) {
  Json::Value entry(Json::objectValue);
  entry["time"] = TimeText(std::chrono::system_clock::now());
  if (!facts.call.empty()) entry["call"] = facts.call;
  entry["phase"] = facts.http != 0 ? "ended" : "started";
  entry["remote"] = facts.remote;
  entry["credential"] = AccessName(facts.access);
  entry["label"] = facts.label;
  Json::Value message;
  if (ParseRequestFrame(facts.frame, &message)) {
    entry["api"] = message["api"];
    entry["version"] = message["version"];
    entry["method"] = message["method"];
    entry["ids"] = IdArray(message["params"].get("id", Json::Value()));
    entry["id_type"] = message["params"].get("id_type", Json::Value());
  }
  if (!facts.token_name.empty()) entry["token_name"] = facts.token_name;
  if (!facts.by.console.empty()) entry["console"] = facts.by.console;
  if (!facts.by.operator_name.empty()) entry["operator"] = facts.by.operator_name;
  if (facts.http != 0) {
    entry["http"] = facts.http;
    entry["code"] = facts.code >= 0 ? Json::Value(facts.code) : Json::Value();
  }
  if (facts.refused) BoundRefused(&entry);
  return entry;
}

std::string CredentialLabel(Access access, const FrontendConfig& config, const std::string& session_label,
                            const std::string& token_name) {
  if (IsCookie(access)) return session_label;
  const bool read_only = IsReadOnly(access);
  const auto named = config.named_tokens.find(token_name);
  const std::string& secret = read_only                                              ? config.read_only_token
                              : !token_name.empty() && named != config.named_tokens.end() ? named->second
                                                                                     : config.token;
  unsigned char digest[32];
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, config.label_key.data(), config.label_key.size(), secret.data(),
                       secret.size(), digest) != 0) {
    return read_only ? "read-only:?" : "token:?";
  }
  char hex[2 * kLabelBytes + 1];
  for (size_t i = 0; i < kLabelBytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(read_only ? "read-only:" : "token:") + hex;
}

}  // namespace vorn::serve
