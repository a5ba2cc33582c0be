// The registry operations of the method "delete". Internal to the module
// (not exported); the handler itself is declared in frame/handlers.h.
//
// Each operation runs its core-library call(s) on the registry file inside a
// privileged section of its own (source "delete"), so it reaches the file
// with root rights; a failed raise does not stop the call, whose own answer
// decides. None throws or keeps anything after it returns.
#pragma once

#include <quor/quor.h>

namespace VORN_QEL {

// The three plain operations take no lock: a caller that needs the registry
// lock holds it around them. Each returns the core library's answer
// unchanged (negative on failure) and logs nothing of its own.

// Fills *list with the names of all registry sections.
[[nodiscard]] int EnumRegistrySections(QUOR_LIST** list);
// Reads the section "PairedClientInfo" into *hash (the caller empties it).
[[nodiscard]] int ReadPairedClientInfo(QUOR_HASH** hash);
// Sets `key` of `section` to the empty text (the key stays in the file).
[[nodiscard]] int ResetSectionValue(const char* section, const char* key);

// The two writers take the registry lock themselves, inside their privileged
// section, and block until they hold it: call them while holding no lock.

// Adds the client section "CLIENTID_" + the "clientID" of `info`, with
// "ServerName" = the "serverName" of `info`. 0 on success; 403 no buffer;
// 711 `info` lacks one of the keys (logged); 712 the new buffer cannot take
// "ServerName"; 704 the lock cannot be opened; 708 the add failed (logged).
// Nothing is written unless every step before the add succeeded.
[[nodiscard]] int AddClientSection(const QUOR_HASH* info);
// Gives the section "PairedClientInfo" exactly the pairs of `info`, adding
// the section when it is missing. 0 on success; 704 the lock cannot be
// opened; 708 the rewrite (or the add) failed. Logs nothing.
[[nodiscard]] int SavePairedClientInfo(const QUOR_HASH* info);

}  // namespace VORN_QEL
