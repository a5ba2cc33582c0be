// The registry layer's access object: every read and write of the registry
// file goes through it, through the core library, and, where the rules of
// the file say so, inside a privileged section. Each operation takes the
// Site of the step in the method's source that calls it (At(kSource) on the
// calling line of methods/get.cpp, list.cpp or delete.cpp): its log lines
// and both steps of its privileged section report that source and line, so
// that "delete:N" is line N of methods/delete.cpp. Holds nothing; copies are
// cheap. None of its functions throws or keeps anything after it returns.
#pragma once

#include <quor/quor.h>

#include "frame/errors.h"
#include "frame/log.h"

namespace VORN_QEL {
namespace registry {

// How a section read reaches the file.
enum class Rights {
  kRoot,  // inside a privileged section of its own
  kOwn,   // with the process's own rights, outside any privileged section
};

class RegistryAccess {
 public:
  // The plain operations take no lock: a caller that needs the registry lock
  // holds it around them. Each returns the core library's answer unchanged
  // (negative on failure) and logs nothing of its own; all but ReadSection
  // with kOwn run in a privileged section of their own.

  // Fills *list with the names of all registry sections.
  [[nodiscard]] int EnumRegistrySections(QUOR_LIST** list, Site site) const;
  // Reads the section "PairedClientInfo" into *hash (the caller empties it).
  [[nodiscard]] int ReadPairedClientInfo(QUOR_HASH** hash, Site site) const;
  // Reads `section` into *hash (the caller empties it).
  [[nodiscard]] int ReadSection(const char* section, QUOR_HASH** hash, Rights rights, Site site) const;
  // Sets `key` of `section` to the empty text (the key stays in the file).
  [[nodiscard]] int ResetSectionValue(const char* section, const char* key, Site site) const;

  // The two writers take the registry lock themselves, inside their
  // privileged section (open, enter, lock, write, unlock, leave, close), and
  // block until they hold it: call them while holding no lock. When the lock
  // cannot be taken they write nothing, log "Failed to lock semaphore." and
  // answer 704.

  // Adds the client section "CLIENTID_" + the "clientID" of `info`, with
  // "ServerName" = the "serverName" of `info`. 0 on success; 403 no buffer;
  // 711 `info` lacks one of the keys (logged); 712 the new buffer cannot take
  // "ServerName"; 704 the lock cannot be opened or taken; 708 the add failed
  // (logged). Nothing is written unless every step before the add succeeded.
  [[nodiscard]] ErrorCode AddClientSection(const QUOR_HASH* info, Site site) const;
  // Gives the section "PairedClientInfo" exactly the pairs of `info`, adding
  // the section when it is missing. 0 on success; 704 the lock cannot be
  // opened or taken; 708 the rewrite (or the add) failed, unlogged.
  [[nodiscard]] ErrorCode SavePairedClientInfo(const QUOR_HASH* info, Site site) const;
};

}  // namespace registry
}  // namespace VORN_QEL
