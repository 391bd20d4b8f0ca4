/* vinet: the core of the public C API: library lifetime, connections, callbacks and
 * their events, dispatch, the send queue, the peer's host name and the event loop.
 *
 * Threads. Socket notifications are dispatched on the thread that loaded the library
 * (the one that owns its hidden event window), inside that thread's message loop
 * (V_InetProcessEvents on POSIX, the application's own loop on Windows). Every function
 * may be called from any thread.
 *
 * Callbacks and locks. Each connection has a send lock (re-entrant: the thread holding
 * it may take it again), held for every whole frame a sender sends, for a flush of its
 * queue, and to change its callbacks.
 *  - Connect, connection-request, close, data-available and receive events, received
 *    frames, and the command and response callbacks run on the dispatching thread with
 *    no lock of the library held, and are raised without waiting for one. They may
 *    call any function for any connection, and may pump messages: reads and closes
 *    that arrive meanwhile for the same connection are deferred until its outermost
 *    dispatch ends.
 *  - INET_EVENT_DATA_SENT and INET_EVENT_DATA_QUEUED run with that connection's send
 *    lock held: inside the send call, on its thread, or inside the flush of a write
 *    notification, on the dispatching thread. On their own connection they may call
 *    anything (but send nothing from inside the sender's own event: its frame has not
 *    gone out whole yet). For another connection, they must not call what takes its
 *    send lock (every V_InetSend... function, V_InetSendCmd, V_InetSendRsp and the
 *    command and response wrappers, V_InetClearQueue, V_InetSetCallback,
 *    V_InetSetCommandCallback, V_InetSetResponseCallback), nor wait for another thread:
 *    a thread holding that lock may be waiting for this one (its own sent event
 *    relaying back here), and both would hang. V_InetClose, V_InetCloseSockets,
 *    V_InetDetachFromSocket, V_InetGetCallback and V_InetGetQueueSize take no send
 *    lock. To relay from these events, note what is to be sent and send it once the
 *    send call (or the dispatch of the flush) has returned.
 *
 * Lifetime of callback arguments: `data` is valid only until the callback returns;
 * copy what you keep. */
#ifndef VINET_CORE_H
#define VINET_CORE_H

#include "vinet/base.h"

VINET_EXTERN_C_BEGIN

/* Events passed to the VINET_INET_CALLBACK, with what `status`, `data` and `value`
 * carry. Codes 8 to 16 are 8 plus the frame type (INET_TYPE_..., vinet/transport.h).
 * Besides what each says below, every one of them also reports, with status
 * INET_ERR_INVALID_DATA, a frame of its type that did not arrive whole:
 *  - `data` not null: the frame was cut short (a whole new header came before its
 *    footer, or no stop marker followed its header tag within 256 bytes); `data` is
 *    the raw bytes received after its header (after its tag, when the header never
 *    ended), `value` of them, dropped now. Never a bitmap, also for INET_EVENT_IMAGE.
 *  - `data` null, `value` 0, and INET_EVENT_CLOSE with INET_ERR_INVALID_DATA after
 *    it: the frame was larger than the connection accepts (V_InetSetMaxFrameSize).
 *    (Images the file library cannot read, and sound, command and response frames
 *    whose bodies do not hold what they declare, may also come with this status, null
 *    `data` and `value` 0, as their events say, but the connection goes on.) */
enum {
  /* A connect begun by V_InetConnect has finished: status INET_SUCCESS, or why not
   * (INET_ERR_CONNECTION_REFUSED...). A failed connection stays registered: close it. */
  INET_EVENT_CONNECT = 0,
  /* Automatic processing is off and data waits: `value` bytes; read them with
   * V_InetReadData. */
  INET_EVENT_DATA_AVAILABLE = 1,
  /* The connection has ended: its socket is already closed and forgotten, and any call
   * on it now fails. status INET_SUCCESS, the error of the close, or 0 for a close that
   * was asked for from inside a callback. */
  INET_EVENT_CLOSE = 2,
  /* On a listening socket: a client waits to be accepted with V_InetAcceptConnect. */
  INET_EVENT_CONNECT_REQUEST = 3,
  /* A frame, or one V_InetSendRawData call's bytes, has gone out whole. status is
   * always INET_SUCCESS, `data` null, `value` the frame's body length (raw data: the
   * count the call was given). Once per frame: inside the sending call when the socket
   * took everything at once, else from the flush of a later write notification. Never
   * for the server's greeting, nor for a frame cut short (a run failed or was dropped by
   * V_InetClearQueue). Raised from a flush, the run just sent still counts as queued
   * (V_InetGetQueueSize gives -1 when it is the only one). Raised on the thread that
   * sent or flushed, with the send lock held. */
  INET_EVENT_DATA_SENT = 4,
  /* Body bytes did not go out at once; `data` is always null, and header and footer
   * runs never raise it. From the sending call: status INET_SUCCESS, `value` the bytes
   * of the body run in progress that were queued (one event per call; runs behind it,
   * and everything sent while the queue already held runs, are queued silently). From a
   * later flush, `value` -1 (not a count): status INET_SUCCESS when the socket was full
   * again inside a body run, which goes on at the next write notification; or the
   * mapped socket error when the run's send failed: that run is dropped and not sent
   * again (its frame then gets no INET_EVENT_DATA_SENT). Send nothing on the same
   * connection from inside the sending call's event: its frame has not handed over its
   * footer yet. */
  INET_EVENT_DATA_QUEUED = 5,
  /* A frame header has arrived: `value` is the body length it announces. On failure
   * (status INET_ERR_NO_MEMORY or a socket error) `value` is the bytes waiting. */
  INET_EVENT_RECEIVE_START = 6,
  /* A read ended with a frame still in progress: `value` bytes of this read are held.
   * Failures as for INET_EVENT_RECEIVE_START. */
  INET_EVENT_RECEIVE_PROGRESS = 7,
  /* An image frame, decoded: status INET_SUCCESS and `data` a VINET_BITMAP valid during
   * the call (copy the pixels you keep), `value` 0. When the body is no image the file
   * library reads, or the read that completed it carried an error, `data` is null,
   * `value` 0 and status the file library's code (VINET_FILE_ERR_..., vinet/toolkit.h)
   * or the read's error. A bitmap comes only with INET_SUCCESS. */
  INET_EVENT_IMAGE = 8,
  /* A multimedia frame: `data` is the body, `value` its length; status INET_SUCCESS,
   * or the error of the read that completed it (the body is still passed). */
  INET_EVENT_MMDATA = 9,
  /* A sound frame: `data` is the body (the format block, a 32-byte wave header completed
   * in place, the samples; see V_InetSendSound), `value` its length. Null `data` and
   * `value` 0 with status INET_ERR_INVALID_DATA when the body does not hold what it
   * declares (the body is left as it came), or with the read's error. */
  INET_EVENT_SOUND = 10,
  /* A user data frame of type 1: `data` is the body, `value` its length. Also bytes that
   * belong to no frame, as they arrive: the server's greeting, raw data, anything that
   * is not a whole frame; a stretch of them may come in several calls, and a header
   * tag's first characters at the end of a read wait for the next one. With either,
   * status is INET_SUCCESS or the error of the read that brought them; the bytes are
   * passed also with an error. */
  INET_EVENT_USER1 = 11,
  /* User data frames of types 2 to 4: `data` is the body, `value` its length; status as
   * for INET_EVENT_USER1. */
  INET_EVENT_USER2 = 12,
  INET_EVENT_USER3 = 13,
  INET_EVENT_USER4 = 14,
  /* A command, when no VINET_COMMAND_CALLBACK is set: `data` is the body, `value` its
   * length (layout in vinet/command.h). Null `data` and `value` 0 with status
   * INET_ERR_INVALID_DATA when the body is too short or its parameter list does not fit
   * it, or with the error of the read that completed it; a body too short or such an
   * error comes here even when a VINET_COMMAND_CALLBACK is set. */
  INET_EVENT_COMMAND = 15,
  /* A response, when no VINET_RESPONSE_CALLBACK is set; as INET_EVENT_COMMAND. */
  INET_EVENT_RESPONSE = 16
};

/* Selectors of V_InetGetHostName. */
enum { INET_HOST_NAME = 0, INET_HOST_ADDRESS = 1 };

/* Receives every event of a connection (INET_EVENT_...; `status`, `data` and `value` as
 * each event says). `userData` is the value given with the callback. A connection
 * without this callback raises no events and delivers no frames, not even to its
 * command and response callbacks. */
typedef void(VINET_CALL* VINET_INET_CALLBACK)(VINET_SOCKET socket, int32_t event,
                                              int32_t status, void* data, int32_t value,
                                              void* userData);
/* Receives commands from the peer: its code and identifier, `parameterCount` records
 * at `parameters` (VINET_PARAMETER, vinet/command.h) and `extraSize` bytes at `extra`,
 * all valid during the call only. `status` is INET_SUCCESS, or INET_ERR_INVALID_DATA
 * when the list does not fit the frame (then `extra`, and maybe `parameters`, are
 * null). Answer with V_InetSendRsp or a response wrapper, also from inside the call. */
typedef void(VINET_CALL* VINET_COMMAND_CALLBACK)(VINET_SOCKET socket, int32_t commandCode,
                                                 int32_t commandId, int32_t status,
                                                 int32_t parameterCount, const void* parameters,
                                                 uint32_t extraSize, void* extra,
                                                 void* userData);
/* Receives responses from the peer: as VINET_COMMAND_CALLBACK, with `result`, the
 * word the responder gave V_InetSendRsp. */
typedef void(VINET_CALL* VINET_RESPONSE_CALLBACK)(VINET_SOCKET socket, int32_t commandCode,
                                                  int32_t commandId, int32_t status,
                                                  int32_t result, int32_t parameterCount,
                                                  const void* parameters, uint32_t extraSize,
                                                  void* extra, void* userData);

/* ---- lifetime ---- */

/* Starts Windows Sockets 2.0 for the application: 1, or 0 when it is not available. */
VINET_API int32_t VINET_CALL V_InetStartUp(void);
/* Undoes one V_InetStartUp: 1, or INET_ERR_SOCKET when nothing was started. */
VINET_API int32_t VINET_CALL V_InetShutDown(void);

/* ---- opening ---- */

/* Starts connecting to `host` (dotted address or name) and `port`; the outcome comes as
 * INET_EVENT_CONNECT. *socketOut receives the socket (also on most failures). */
VINET_API int32_t VINET_CALL V_InetConnect(const char* host, uint16_t port,
                                           VINET_SOCKET* socketOut,
                                           VINET_INET_CALLBACK callback, void* userData);
/* Listens on `port` on every local address; requests come as INET_EVENT_CONNECT_REQUEST. */
VINET_API int32_t VINET_CALL V_InetServerInit(uint16_t port, VINET_SOCKET* socketOut,
                                              VINET_INET_CALLBACK callback, void* userData);
/* Accepts one waiting client on `listenSocket`, registers it and sends the greeting. */
VINET_API int32_t VINET_CALL V_InetAcceptConnect(VINET_SOCKET listenSocket,
                                                 VINET_SOCKET* socketOut,
                                                 VINET_INET_CALLBACK callback, void* userData);
/* Takes over a socket the application set up; `socketOut` may be null. A socket the
 * library already manages is refused with -13 and its connection left as it is. */
VINET_API int32_t VINET_CALL V_InetAttachToSocket(VINET_SOCKET* socketOut, VINET_SOCKET socket,
                                                  VINET_INET_CALLBACK callback, void* userData);
/* Hands `socket` back without closing it; with `waitForQueue`, once what is queued has
 * gone out (then *socketOut, if given, receives the socket). Always 1. */
VINET_API int32_t VINET_CALL V_InetDetachFromSocket(VINET_SOCKET socket, int32_t waitForQueue,
                                                    VINET_SOCKET* socketOut);

/* ---- closing ---- */

/* Closes a connection: hard now, or `graceful` once the queue is empty (then the peer's
 * close ends it with INET_EVENT_CLOSE). 1, or -13 when `socket` is no socket. A hard
 * close from inside a callback of the connection ends it once that dispatch is done
 * (INET_EVENT_CLOSE, status 0); meanwhile nothing more it received is delivered and the
 * queue is not flushed further (what it holds is dropped without events). */
VINET_API int32_t VINET_CALL V_InetClose(VINET_SOCKET socket, int32_t graceful);
/* Closes every connection whose callback and user data are these. Always 1. */
VINET_API int32_t VINET_CALL V_InetCloseSockets(VINET_INET_CALLBACK callback, void* userData,
                                                int32_t graceful);

/* ---- dispatch and callbacks ---- */

/* Nonzero: the library reads and parses incoming data; zero: it only reports
 * INET_EVENT_DATA_AVAILABLE. 1, or -13 without a connection. */
VINET_API int32_t VINET_CALL V_InetAutoProcess(VINET_SOCKET socket, int32_t autoProcess);
/* Replaces the connection's callback and its user data (null switches events off). */
VINET_API int32_t VINET_CALL V_InetSetCallback(VINET_SOCKET socket,
                                               VINET_INET_CALLBACK callback, void* userData);
/* Reads the callback and its user data; either out-parameter may be null. */
VINET_API int32_t VINET_CALL V_InetGetCallback(VINET_SOCKET socket,
                                               VINET_INET_CALLBACK* callbackOut,
                                               void** userDataOut);
/* Sets the callback for received commands. */
VINET_API int32_t VINET_CALL V_InetSetCommandCallback(VINET_SOCKET socket,
                                                      VINET_COMMAND_CALLBACK callback,
                                                      void* userData);
/* Sets the callback for received responses. */
VINET_API int32_t VINET_CALL V_InetSetResponseCallback(VINET_SOCKET socket,
                                                       VINET_RESPONSE_CALLBACK callback,
                                                       void* userData);

/* ---- send queue ---- */

/* *size receives the body bytes still queued: 0 when empty, -1 when only non-body runs
 * wait. 1, or -13 without a connection or with a null `size`. */
VINET_API int32_t VINET_CALL V_InetGetQueueSize(VINET_SOCKET socket, int32_t* size);
/* Drops everything queued for the socket, without events. 1, or -13. */
VINET_API int32_t VINET_CALL V_InetClearQueue(VINET_SOCKET socket);

/* ---- peer ---- */

/* The peer's name (INET_HOST_NAME) or dotted address (INET_HOST_ADDRESS). With a null
 * `buffer`, *size receives the length plus 1; otherwise up to *size bytes are copied
 * (strncpy: no NUL when the text fills the buffer). `size` must not be null. */
VINET_API int32_t VINET_CALL V_InetGetHostName(VINET_SOCKET socket, char* buffer,
                                               int32_t selector, int32_t* size);

/* ---- event loop ---- */

/* Dispatches the calling thread's pending messages, first waiting up to `timeoutMs`
 * (negative: no limit) when none is pending. Returns how many were dispatched. May be
 * called from inside a callback. With a timeout, what becomes ready while it dispatches
 * is left for the next call, which then returns at once; with 0 it is looked for too. */
VINET_API int32_t VINET_CALL V_InetProcessEvents(int32_t timeoutMs);
/* A descriptor that is readable while the calling thread has messages pending, for
 * another event loop (poll it, then call V_InetProcessEvents(0)); -1 where none exists. */
VINET_API int32_t VINET_CALL V_InetGetEventDescriptor(void);

VINET_EXTERN_C_END

#endif
