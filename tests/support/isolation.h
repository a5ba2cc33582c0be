// A private view of the system's files for one process and its children.
#pragma once

// The process gets private mount and System V IPC namespaces; VORN_ROOT
// becomes an empty tmpfs holding an empty etc/ and a tmp/ (TMPDIR points
// there). Whatever the process then writes below VORN_ROOT, and every
// semaphore it makes, vanish with it and are seen by no other process.
// Needs root (CAP_SYS_ADMIN): otherwise, and on any failure, prints why
// (naming `who`, e.g. "The tests") and exits with status 2.
void IsolateVornRoot(const char* who);
