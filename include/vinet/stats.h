/* vinet: per-connection statistics. */
#ifndef VINET_STATS_H
#define VINET_STATS_H

#include "vinet/base.h"

VINET_EXTERN_C_BEGIN

/* What a connection has done since it was registered (connect, accept, attach). The
 * counters are always kept; keeping them costs no lock or locked instruction on the
 * send and receive paths. A snapshot taken while other threads send may mix counts of
 * slightly different moments; each count on its own is exact. Frame types index the
 * arrays (INET_TYPE_IMAGE 0 .. INET_TYPE_RESPONSE 8). */
typedef struct VINET_STATISTICS {
  uint32_t size;                      /* set by the caller: sizeof(VINET_STATISTICS) */
  int32_t lastSocketError;            /* the last socket error met (an INET_ERR_ code
                                         of a send, a receive or a notification), 0 if none */
  int64_t openedAtMs;                 /* when the connection was registered: milliseconds
                                         since 1970-01-01 00:00 UTC */
  uint64_t bytesSent;                 /* everything written to the socket: frames, raw data */
  uint64_t bytesReceived;             /* everything read from the socket by the library */
  uint64_t framesSent[9];             /* frames handed whole to the socket or its queue */
  uint64_t bodyBytesSent[9];          /* the body bytes of those frames */
  uint64_t framesReceived[9];         /* frames received whole (header, body, footer) */
  uint64_t bodyBytesReceived[9];      /* the body bytes of those frames */
  uint64_t rawBytesSent;              /* unframed bytes sent (V_InetSendRawData) */
  uint64_t unframedBytesReceived;     /* bytes received outside any frame (the greeting too) */
  uint64_t queuedBytes;               /* bytes waiting in the send queue now */
  uint64_t queuedBytesMax;            /* the most that ever waited there at once */
  uint64_t framesAbandoned;           /* received frames given up: cut short by a new
                                         header, no stop marker, or larger than allowed */
  uint64_t framesMalformed;           /* frames received whole whose body could not be read:
                                         an image that does not decode, a sound or command
                                         body that does not hold together */
} VINET_STATISTICS;

/* Fills `*stats` for the connection of `socket`. stats->size must be set first: to
 * sizeof(VINET_STATISTICS), or to a smaller size of an older header, of which only that
 * many bytes are written. Callable from any thread. Result: 1, or -13
 * (INET_ERR_INVALID_PARAMETER) for a socket without a connection, a null `stats` or a
 * size smaller than the fields up to openedAtMs. */
VINET_API int32_t VINET_CALL V_InetGetStatistics(VINET_SOCKET socket, VINET_STATISTICS* stats);

VINET_EXTERN_C_END

#endif
