// The pairing registry: the one definition of its file, section kinds,
// keys, layout marker and lock, for every reader and writer.
#pragma once

#include <sys/types.h>
#include <vorn_paths.h>

#include <cstring>
#include <string>

namespace VORN_QEL {
namespace registry {

// The registry file.
inline constexpr const char kPath[] = VORN_REGISTRY_PATH;

// Section kinds. A name that begins with one of the prefixes (compared byte
// for byte, case-sensitively) is of that kind; the rest of the name is the
// share name or the client identifier.
inline constexpr const char kSharePrefix[] = "SHARE_";
inline constexpr size_t kSharePrefixLen = sizeof(kSharePrefix) - 1;
inline constexpr const char kClientPrefix[] = "CLIENTID_";
inline constexpr size_t kClientPrefixLen = sizeof(kClientPrefix) - 1;
inline constexpr const char kClientSectionFormat[] = "CLIENTID_%s";
inline constexpr const char kLayoutSection[] = "PairedClientInfo";

// Keys.
inline constexpr const char kKeyServerName[] = "ServerName";   // client section
inline constexpr const char kKeyRunningID[] = "RunningID";     // share section
inline constexpr const char kKeyCompleteID[] = "CompleteID";   // share section
inline constexpr const char kKeyClientID[] = "clientID";       // layout section
inline constexpr const char kKeyLayoutServerName[] = "serverName";  // layout section

// "clientID" and "serverName" of the layout section in the multi-source layout.
inline constexpr const char kMultiSourceMarker[] = "QELMULTI-SRC-SUPPORT";

// The registry lock: the core library's semaphore under this IPC key.
inline constexpr key_t kLockKey = VORN_REGISTRY_LOCK_KEY;  // 43516568 in production

// Size passed to every core-library buffer allocation.
inline constexpr int kBufferSize = 1024;

inline bool IsShareSection(const char* name) {
  return std::strncmp(name, kSharePrefix, kSharePrefixLen) == 0;
}
inline bool IsClientSection(const char* name) {
  return std::strncmp(name, kClientPrefix, kClientPrefixLen) == 0;
}
inline std::string ShareSectionName(const std::string& share) { return kSharePrefix + share; }

}  // namespace registry
}  // namespace VORN_QEL
