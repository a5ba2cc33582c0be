// A private view of the system's files for one process and its children.
#pragma once

#include <string>

// The process gets private mount and System V IPC namespaces; VORN_ROOT
// becomes an empty tmpfs holding an empty etc/ and a tmp/ (TMPDIR points
// there). Whatever the process then writes below VORN_ROOT, and every
// semaphore it makes, vanish with it and are seen by no other process.
// Every directory on the way to the source tree, the build tree and VORN_ROOT
// that other users cannot search (a home directory, what mktemp -d makes, a
// checkout made there) is shadowed, in this namespace only, by a searchable
// tmpfs that binds its entries, so that programs run as another user reach
// their own executables and libraries. Files created directly in such a
// directory land in that tmpfs and vanish with the process.
// Needs root (CAP_SYS_ADMIN): otherwise, and on any failure, prints why
// (naming `who`, e.g. "The tests") and exits with status 2.
void IsolateVornRoot(const char* who);

// Replaces the directory `dir`, in this process's mount namespace only, by a
// tmpfs of mode 0755 that holds a bind mount of each of its entries
// (symbolic links are copied). Every path through `dir` leads where it led
// before, but any user may search `dir`, and entries made in it now (a
// mount point, say) exist in this namespace alone; the directory on disk is
// not touched. Exits with status 2 on failure.
void ShadowDirectory(const std::string& dir);
