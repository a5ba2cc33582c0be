// Service library: the synchronisation service's view of the server.
//
// The status names the one client that the service itself knows. It is read
// from the section file VORN_ROOT/etc/vornQEL.status, section "Status", keys
// "ClientID" and "ClientName". Both calls may be made from several processes
// at once; a status record belongs to one thread.
//
// Fault injection (for tests): when QEL_SVR_FAIL (a comma-separated list,
// read at every call) names get_status, every qel_svr_get_status call fails
// with errno EIO.
#ifndef QEL_QEL_SVR_H_
#define QEL_QEL_SVR_H_

#if defined(QEL_SVR_BUILDING)
#define QEL_SVR_EXPORT __attribute__((visibility("default")))
#else
#define QEL_SVR_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// 24 bytes: three members of 8 bytes each.
typedef struct QEL_SVR_STATUS {
  long long status;      // offset 0: 1 when the status file was read, else 0
  char *szClientID;      // offset 8: the client's identifier, or null
  char *szClientName;    // offset 16: the client's name, or null
} QEL_SVR_STATUS;

// Fills *status (which the caller has zeroed). 0 on success: each text is a
// new allocation, or null when the file or the key is missing. Negative on
// failure (an unreadable or malformed status file), errno set; the record is
// then left as it was. Release with qel_svr_put_status in either case.
QEL_SVR_EXPORT int qel_svr_get_status(QEL_SVR_STATUS *status);

// Releases what qel_svr_get_status put in *status and zeroes the record.
// Accepts a record of zeros. 0; negative only for a null pointer.
QEL_SVR_EXPORT int qel_svr_put_status(QEL_SVR_STATUS *status);

#ifdef __cplusplus
}
#endif

#endif  // QEL_QEL_SVR_H_
