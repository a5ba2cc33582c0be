// Core system library: text buffers, section files, the inter-process
// semaphore and formatted strings.
//
// This header is the whole contract. Every function is safe to call from
// several processes at once; within one process, a buffer belongs to one
// thread at a time. No function throws (the library is C, callable from C++).
//
// Errors: functions that return an int answer a negative number on failure
// and set errno; functions that return a pointer answer null on failure and
// set errno. A failed call has no effect on the caller's buffers or files.
//
// Fault injection (for tests): the environment variable QUOR_FAIL holds a
// comma-separated list of OPERATION, OPERATION@N or OPERATION@N+, where
// OPERATION is an operation's name without the prefix QUOR (SzHashAlloc,
// SzListAlloc, FileEnumSection, FileGetSection, FileAddSection,
// IFileModifySection, FileSetSectionValue, SemOpen, SzHashSetValue, SemLock,
// SemUnlock, FileAddSections; a QUORFileAddSections of one section counts as
// FileAddSection). The named
// call then fails as the operation fails (null or -1, errno EIO, no effect) on
// every call, on the N-th call only, or on the N-th and every later call,
// counted per process from 1. QUOR_FAIL is read at the first faultable call;
// a value that does not parse is reported once on stderr and makes every
// faultable call fail. QUORTEST_SetFail does the same in process. A faulted
// QUORSemUnlock leaves the lock held, as a real failure may (see there).
//
// Crash points (for tests): QUOR_CRASH=STEP@N[,STEP@N]... kills the process
// with SIGKILL right after the N-th passage (counted per process from 1) of
// STEP, one of create, write, owner, mode, flush, link, rename, dirflush (the
// steps of a section-file write, see docs/reliability.md), unlock (a
// successful QUORSemUnlock) and defer (a QUORFileSetSectionValue kept in
// memory under the registry lock, see there). While it is set, the text of a new version is
// written 4096 bytes per write(2). QUOR_NAMED_TEMP=1 makes writes use the
// named temporary file ".NAME.new" instead of O_TMPFILE.
#ifndef QUOR_QUOR_H_
#define QUOR_QUOR_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(QUOR_BUILDING)
#define QUOR_EXPORT __attribute__((visibility("default")))
#else
#define QUOR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- buffers

// Hash buffer: a table of text keys and text values, each key once, kept in
// the order in which keys were first set. Opaque.
typedef struct QUOR_HASH QUOR_HASH;

// List buffer: a list of texts in insertion order. Callers may read the
// layout below directly (the item count and the item pointers); only the
// library changes it. szItem holds nItem pointers to NUL-terminated texts
// owned by the list. An operation that is given the list's address may move
// the list to grow it.
typedef struct QUOR_LIST {
  int32_t nAlloc;        // byte offset 0: capacity of szItem
  int32_t nItem;         // byte offset 4: number of items
  int64_t reserved[3];   // byte offsets 8 to 31
  char *szItem[];        // from byte offset 32
} QUOR_LIST;

// A new empty hash buffer; size is a starting capacity, never a limit.
// Null on failure. Release with QUORSzHashFree.
QUOR_EXPORT QUOR_HASH *QUORSzHashAlloc(int size);
// The value of key, or null when the key is missing (or h or key is null).
// The text belongs to the buffer and lives until the key is set again, the
// buffer is emptied or it is freed.
QUOR_EXPORT const char *QUORSzHashGetValue(const QUOR_HASH *h, const char *key);
// Sets key to a copy of value, replacing an earlier value; a new key goes
// last. 0 on success, negative on failure (buffer unchanged). *ph may be
// replaced when the buffer grows.
QUOR_EXPORT int QUORSzHashSetValue(QUOR_HASH **ph, const char *key, const char *value);
// Number of pairs; 0 for null.
QUOR_EXPORT int QUORSzHashCount(const QUOR_HASH *h);
// The key and value of pair i (0 <= i < count) in order, or 0 and nulls
// when out of range. 0 on success, negative when i is out of range.
QUOR_EXPORT int QUORSzHashGetPair(const QUOR_HASH *h, int i, const char **key, const char **value);
// Empties the buffer (no effect on null).
QUOR_EXPORT void QUORHashRemoveAll(QUOR_HASH *h);
// Releases the buffer (no effect on null).
QUOR_EXPORT void QUORSzHashFree(QUOR_HASH *h);

// A new empty list buffer; size is a starting capacity, never a limit.
// Null on failure. Release with QUORSzListFree.
QUOR_EXPORT QUOR_LIST *QUORSzListAlloc(int size);
// Appends a copy of text. 0 on success, negative on failure. *pl may move.
QUOR_EXPORT int QUORSzListPush(QUOR_LIST **pl, const char *text);
// Empties the list (no effect on null).
QUOR_EXPORT void QUORSzListRemoveAll(QUOR_LIST *l);
// Releases the list and its texts (no effect on null).
QUOR_EXPORT void QUORSzListFree(QUOR_LIST *l);

// ---------------------------------------------------------- section files
//
// Text form: docs/registry-format.md. Every read sees one whole version of
// the file (writers replace the file by rename). Every read and write of a
// malformed file fails with errno EBADMSG and changes nothing.
//
// Writes are read-modify-write under an exclusive lock of the library's own
// (flock on a lock file beside the section file), so two writers never lose
// each other's change, whether or not they hold the registry semaphore. The
// new text goes to a temporary file in the same directory, is flushed to
// disk and renamed over the file, and the directory is flushed after; the
// file keeps its mode and owner. On any failure the file stays as it was and
// no temporary file is left. Writes block while another writer holds the
// library's lock. A write changes only what it must: a changed value's own
// line, a new key appended to its section, a new section appended to the
// file; every other byte stays as it was. A write whose result is the present
// text writes nothing. A write to a symbolic link fails (ELOOP).
//
// Reads do not lock. A process shares its parse of the last file it read
// between calls, and every call still sees the file's current version and
// only what the caller's own credentials may open: the process watches the
// parsed file and the directories on its path (inotify, the parsed file's
// descriptor held open), so the first call after any change, made by any
// program and in any way, reads the file again, and a call under other
// credentials than those that last opened the file opens it again. A
// process watches a path from its third read of it on (a relative path as
// the file it names from the working directory); before, and where it cannot
// watch (no inotify, no watch left, a path through a symbolic link), every
// call opens the file and compares. A process that has read a section file
// holds one descriptor, and once it watches one inotify instance, open until
// it ends; a child after fork starts afresh. A write, under the lock, starts
// from the shared parse only when the file holds that parse's bytes (it
// compares them, unless the file is this process's own last version and
// nobody has opened it since, or it has just read them under the lock), and
// otherwise from the file as it is; the new text is written from that parse
// without a copy of the whole text; after
// the rename its own result becomes the shared parse, without reading the
// file back while nothing has changed it. While a thread holds the
// registry semaphore (QUORSemLock to QUORSemUnlock), the writers' lock of
// each section file that it reads or writes is held from its first such
// call to the unlock, so that no other writer of this library comes between
// its reads and its writes, also when the semaphore's set is removed.
//
// Writes under the registry lock. While a thread holds the registry
// semaphore, its QUORFileSetSectionValue calls are kept in memory: each
// answers at once what the write would (ENOENT for a missing file or
// section, EIO for a faulted call, which keeps nothing; the right to replace
// the file is checked then too), and the kept edits of a file are written as
// one write (one temporary file, flush, rename and directory flush) when the
// hold ends: in QUORSemUnlock before the lock is released, in QUORSemClose,
// or at the thread's end (exit() of the process included), whichever comes
// first. The thread's own reads (QUORFileEnumSection, QUORFileGetSection)
// see its kept edits; every other reader, other threads of the process and
// a child forked meanwhile included, sees the file as it was until that
// write, and then all of the edits at once. A process killed during the hold
// leaves the file as it was, or, from the rename on, with all of them. The
// write is made with the file-system user and group that the edits were made
// with (per thread, put back after), so a caller that raised its effective
// ids for its edits and unlocks after putting them back still writes with
// the rights it was checked with. A write that fails then leaves the file as
// it was, drops the kept edits with a line on the system log ("quor: PATH
// not written (REASON): N edits made under the registry lock are dropped")
// and makes QUORSemUnlock or QUORSemClose answer that failure. A thread's
// QUORFileAddSection(s) and QUORIFileModifySection are written at once, its
// kept edits of that file first. Outside a hold every write is made at once.

// Empties *pl and fills it with the names of all sections in file order.
// 0 or the number of names on success, negative on failure (list unchanged).
QUOR_EXPORT int QUORFileEnumSection(const char *path, QUOR_LIST **pl);
// Adds the pairs of the section to *ph (setting keys already there; callers
// empty the buffer first). A section that is not in the file gives no pairs
// and a non-negative result. The number of pairs read on success, negative
// on failure (buffer unchanged).
QUOR_EXPORT int QUORFileGetSection(const char *path, const char *section, QUOR_HASH **ph);
// Adds the section with the pairs of h, appended to the file. When the
// section exists, the pairs of h are set in it and its other keys kept. A
// missing file is created (mode 0644, owned by the caller). flags must be 0.
// Positive on success, negative on failure, never 0.
QUOR_EXPORT int QUORFileAddSection(const char *path, const char *section, const QUOR_HASH *h, int flags);
// QUORFileAddSection of sections[i] with hashes[i] for each i below count
// (at least 1), in that order, as one write: a reader sees all of them or
// none, and a failure writes nothing. flags must be 0. Positive on success,
// negative on failure, never 0.
QUOR_EXPORT int QUORFileAddSections(const char *path, int count, const char *const *sections,
                                    const QUOR_HASH *const *hashes, int flags);
// Gives the section exactly the pairs of h: existing keys keep their lines
// (with the new value), new keys are appended to the section, keys that h
// lacks are removed. reserved must be null, replace 1 and flags 0.
// Positive when done, 0 when there is no such section or no such file
// (nothing written), negative on failure.
QUOR_EXPORT int QUORIFileModifySection(const char *path, const char *section, const char *reserved,
                                       const QUOR_HASH *h, int replace, int flags);
// Sets one key of an existing section; a missing key is appended to the
// section. A missing section or file fails (errno ENOENT) and creates nothing.
// 0 on success, negative on failure.
QUOR_EXPORT int QUORFileSetSectionValue(const char *path, const char *section, const char *key,
                                        const char *value);

// Checks the text form of the section file at path without changing it.
// The number of sections (>= 0) when the file is well-formed. Negative on
// failure: errno EBADMSG for a malformed file, with *line set to the number
// (from 1) of the first line that makes it malformed and reason filled with
// a NUL-terminated text that says why, cut to reason_size bytes; any other
// errno when the file cannot be read (ENOENT when missing), with *line 0 and
// reason "". line and reason may be null. Reads one version of the file, as
// every read does; takes no lock. Not subject to fault injection.
QUOR_EXPORT int QUORFileCheck(const char *path, int *line, char *reason, size_t reason_size);

// ------------------------------------------------------------- semaphore
//
// The inter-process lock: a System V semaphore set of one semaphore under an
// IPC key, value 1 when free. The first opener creates it with the value 1
// (no creation race: later openers wait until it is initialised). Lock is
// semop -1 with SEM_UNDO (retried on EINTR), unlock semop +1 with SEM_UNDO, so
// a holder that dies releases the lock. Other programs use exactly this
// protocol. Created with mode 0666: see docs/platform.md for why. The lock is
// system-wide, not per process or thread, and not recursive.

// A handle (>= 0), or negative on failure. Waits up to 10 s for another
// opener that has created the set to initialise it (then ETIMEDOUT).
QUOR_EXPORT int QUORSemOpen(key_t key);
// Blocks until the lock is held. 0 on success. When the set is removed
// (ipcrm) before or while the call waits, the set that the handle's key
// names then is opened (created when missing) and the call waits on it: the
// handle stays good. Negative, without the lock, for a negative handle, on
// any other error of the semaphore operation, and (errno EDEADLK, with a
// line on the system log) in a process that QUORSemRetired says is retired.
QUOR_EXPORT int QUORSemLock(int sem);
// Writes the calling thread's edits kept under the lock (see "Writes under
// the registry lock" above), then releases the lock. 0 on success; negative,
// without releasing, for a negative handle, when the set was removed (EIDRM
// or EINVAL: nothing is held), and (errno EPERM) when the lock is free, so
// that an unlock too many cannot let two holders in. On any other failure
// the lock may stay held by this process, whose next lock would wait on
// itself: the process is retired (a line on the system log says so) and
// takes the lock no more. The kept edits are written in every one of these
// cases but a negative handle. When the lock was released but the kept
// edits could not be written, negative with that write's errno.
QUOR_EXPORT int QUORSemUnlock(int sem);
// 1 when an unlock of this process failed and may have left the lock held
// (see QUORSemUnlock): the process should end, and a host replaces a worker
// in that state after its request. 0 otherwise. A child forked afterwards
// holds no lock of its parent's and is not retired.
QUOR_EXPORT int QUORSemRetired(void);
// How many QUORSemOpen and QUORSemLock calls of this process have failed so
// far (injected faults included): a host that compares the count before and
// after a call knows that the call could not take the lock.
QUOR_EXPORT unsigned QUORSemFailures(void);
// Forgets the handle; the semaphore itself stays for other programs. A
// thread that still holds the lock has its kept edits written now (negative
// with the write's errno when that fails). No effect for a negative handle
// (negative, EINVAL).
QUOR_EXPORT int QUORSemClose(int sem);

// ------------------------------------------------------ formatted strings

// printf-style formatting into a new allocation; null on failure. Release
// with QUORStrPut.
QUOR_EXPORT char *QUORStrGet(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Releases a text from QUORStrGet; no effect on null.
QUOR_EXPORT void QUORStrPut(char *text);

// ------------------------------------------------------------ test access

// Replaces the process's fault-injection list (same syntax as QUOR_FAIL;
// null or "" clears it) and resets the call counters. 0, or negative for a
// list that does not parse (the old list then stays).
QUOR_EXPORT int QUORTEST_SetFail(const char *faults);
// How many times the named operation (name without QUOR) was called in this
// process since the counters were last reset.
QUOR_EXPORT long QUORTEST_CallCount(const char *operation);
// How many times this process has read a section file whole (to parse it,
// or to compare it with a parse).
QUOR_EXPORT long QUORTEST_FileReads(void);

#ifdef __cplusplus
}
#endif

#endif  // QUOR_QUOR_H_
