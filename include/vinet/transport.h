/* vinet: transport part of the public C API: frame types, the part flags of the runs a
 * frame is sent as, the senders of typed and raw data, and reading raw bytes.
 *
 * Every sender may be called on any thread. None waits for the socket: what it does
 * not take at once is queued and goes out on later write notifications, reported by
 * INET_EVENT_DATA_QUEUED and INET_EVENT_DATA_SENT. The caller's buffers may be reused
 * as soon as a call returns. */
#ifndef VINET_TRANSPORT_H
#define VINET_TRANSPORT_H

#include "vinet/base.h"
#include "vinet/toolkit.h" /* VINET_BITMAP */

VINET_EXTERN_C_BEGIN

/* Frame types: each selects a header and a footer tag on the wire. */
enum {
  INET_TYPE_IMAGE = 0,
  INET_TYPE_MMDATA = 1,
  INET_TYPE_SOUND = 2,
  INET_TYPE_USER1 = 3,
  INET_TYPE_USER2 = 4,
  INET_TYPE_USER3 = 5,
  INET_TYPE_USER4 = 6,
  INET_TYPE_COMMAND = 7,
  INET_TYPE_RESPONSE = 8
};

/* Part flags of a run handed to the send queue. */
enum {
  PART_HEADER = 1,             /* a frame header */
  PART_BODY = 2,               /* body bytes: queued events, counted by the queue size */
  PART_LAST = 4,               /* INET_EVENT_DATA_SENT once it has gone out */
  PART_CLOSE_AFTER_SEND = 8,   /* graceful close once it has left the queue */
  PART_DETACH_AFTER_SEND = 16  /* detach once it has left the queue */
};

/* The waveform-audio records a sound frame carries (Windows' layouts). On the wire the
 * header is always the 32-bit record; its address fields and reserved word go out as 0,
 * and dwUser as its low 32 bits. */
#pragma pack(push, 1)
typedef struct VINET_WAVEFORMATEX {
  uint16_t wFormatTag; /* 1: PCM, which carries no extra format bytes */
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize; /* extra format bytes that follow this record (not PCM) */
} VINET_WAVEFORMATEX;
#pragma pack(pop)

typedef struct VINET_WAVEHDR {
  void* lpData;             /* the samples */
  uint32_t dwBufferLength;
  uint32_t dwBytesRecorded; /* how many sample bytes are sent */
  uintptr_t dwUser;
  uint32_t dwFlags;
  uint32_t dwLoops;
  struct VINET_WAVEHDR* lpNext;
  uintptr_t reserved;
} VINET_WAVEHDR;

/* Sends the *length bytes at `data` as a frame of `type` (INET_TYPE_...). On return
 * *length holds the body bytes that went out at once; the rest is queued. 1, or
 * INET_ERR_INVALID_PARAMETER (no connection, null pointer, bad type, a body of more
 * than 2^31 - 10 bytes, which no receiver could hold), INET_ERR_NO_MEMORY, or a socket
 * error. */
VINET_API int32_t VINET_CALL V_InetSendData(VINET_SOCKET socket, const void* data,
                                            uint32_t* length, int32_t type);
/* V_InetSendData with INET_TYPE_MMDATA. */
VINET_API int32_t VINET_CALL V_InetSendMMData(VINET_SOCKET socket, const void* data,
                                              uint32_t* length);
/* Sends the bytes without a frame; *length receives the bytes that went out at once.
 * 1 when all went out, INET_ERR_WOULD_BLOCK when some wait in the queue (no failure),
 * else as V_InetSendData: 2^31 bytes or more are refused with
 * INET_ERR_INVALID_PARAMETER before anything is sent. */
VINET_API int32_t VINET_CALL V_InetSendRawData(VINET_SOCKET socket, const void* data,
                                               uint32_t* length);
/* Sends a sound frame: the format block (18 bytes for PCM, else 18 + cbSize), the
 * header and its dwBytesRecorded sample bytes. *bodyLengthOut (may be null) receives
 * the body length. The receiver gets the body with the header completed in place:
 * lpData locates the samples (on 64-bit builds as their offset from the body's start,
 * a 32-bit field holding no wider address), dwBufferLength = dwBytesRecorded. */
VINET_API int32_t VINET_CALL V_InetSendSound(VINET_SOCKET socket, const VINET_WAVEFORMATEX* format,
                                             const VINET_WAVEHDR* header,
                                             uint32_t* bodyLengthOut);
/* Encodes `bitmap` as an image file of `format` (VINET_FILE_...) and sends it as an
 * image frame. *sizeOut (may be null) receives the file's size. The file library's
 * failure codes are returned unchanged. */
VINET_API int32_t VINET_CALL V_InetSendBitmap(VINET_SOCKET socket, const struct VINET_BITMAP* bitmap,
                                              int32_t format, int32_t saveParam1,
                                              int32_t saveParam2, uint32_t* sizeOut);
/* Batches: many small frames in few system calls, for an application that sends them
 * faster than one send each can carry. From V_InetBeginBatch until the matching
 * V_InetEndBatch (calls nest; the outermost end counts) every send on the connection,
 * from any thread, is copied into the send queue instead of going to the socket, and
 * write notifications send nothing. Inside a batch:
 * - V_InetSendData, V_InetSendMMData, V_InetSendSound and V_InetSendBitmap return 1
 *   with 0 body bytes sent at once; V_InetSendRawData, V_InetSendCmd and V_InetSendRsp
 *   return INET_ERR_WOULD_BLOCK, V_InetSendRawData with *length 0. Refusals and
 *   INET_ERR_NO_MEMORY are as outside a batch.
 * - The sending calls raise no events.
 * V_InetEndBatch hands everything queued to the socket in as few gathered sends as it
 * takes, on the calling thread, before it returns: INET_EVENT_DATA_SENT for each frame
 * and raw send that went out, in order, raised from inside V_InetEndBatch with the send
 * lock held. What the socket does not take goes out on later write notifications with
 * a flush's events (INET_EVENT_DATA_QUEUED with -1, INET_EVENT_DATA_SENT). Since a
 * batch's frames go out together, V_InetClearQueue from inside one frame's
 * INET_EVENT_DATA_SENT cannot hold back those sent with it. A graceful close or a
 * detach asked for inside a batch waits for the runs queued at that moment, and so for
 * the end of the batch. The bytes on the wire are those of the same sends without a
 * batch. 1, or INET_ERR_INVALID_PARAMETER without a connection (V_InetEndBatch also
 * with no batch open). */
VINET_API int32_t VINET_CALL V_InetBeginBatch(VINET_SOCKET socket);
VINET_API int32_t VINET_CALL V_InetEndBatch(VINET_SOCKET socket);

/* Reads up to *length bytes straight from the socket (for connections whose automatic
 * processing is off). 1 with *length set (0: the peer has closed), or a socket error;
 * nothing waiting gives INET_ERR_SOCKET. */
VINET_API int32_t VINET_CALL V_InetReadData(VINET_SOCKET socket, void* buffer, uint32_t* length);

/* The largest frame body the connection accepts from its peer, in bytes; 0 (the
 * default) sets no limit beyond 2^31 - 10 bytes, the largest body a frame can carry.
 * A frame whose header announces more (after its INET_EVENT_RECEIVE_START, which gives
 * the announced length), or whose body grows past the limit before its footer
 * arrives, is refused before more of it is held: its type's event (8 + type) with
 * INET_ERR_INVALID_DATA, null `data` and `value` 0. Then the connection ends: nothing
 * more it received is delivered, and once that event's dispatch has returned the
 * socket is closed and INET_EVENT_CLOSE raised with INET_ERR_INVALID_DATA. A frame
 * already in progress is held to a new limit too. 1, or INET_ERR_INVALID_PARAMETER
 * when the socket has no connection. Any thread. */
VINET_API int32_t VINET_CALL V_InetSetMaxFrameSize(VINET_SOCKET socket, uint32_t maxBody);

VINET_EXTERN_C_END

#endif
