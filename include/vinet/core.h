/* vinet: the core of the public C API: library lifetime, connections, callbacks and
 * their events, dispatch, the send queue, the peer's host name and the event loop.
 *
 * Threads. Socket notifications are dispatched on the thread that loaded the library
 * (the one that owns its hidden event window), inside that thread's message loop
 * (V_InetProcessEvents on POSIX, the application's own loop on Windows). Connect,
 * connection-request, close and receive events run there. Sent and queued events run
 * on the thread that sends or flushes, with the connection's send lock held. Every
 * function may be called from any thread; a callback may call the library again, also
 * for its own connection, and may pump messages (reads and closes that arrive
 * meanwhile are deferred until the outermost dispatch of that connection ends).
 *
 * Lifetime of callback arguments: `data` is valid only until the callback returns;
 * copy what you keep. */
#ifndef VINET_CORE_H
#define VINET_CORE_H

#include "vinet/base.h"

VINET_EXTERN_C_BEGIN

/* Events passed to the VINET_INET_CALLBACK. Codes 8 to 16 are 8 plus the frame type. */
enum {
  INET_EVENT_CONNECT = 0,          /* connect finished: status 1 or the error */
  INET_EVENT_DATA_AVAILABLE = 1,   /* autoProcess off: value = bytes waiting */
  INET_EVENT_CLOSE = 2,            /* connection ended; socket closed and forgotten */
  INET_EVENT_CONNECT_REQUEST = 3,  /* listening socket: accept with V_InetAcceptConnect */
  INET_EVENT_DATA_SENT = 4,        /* a last run went out: value = its context value */
  INET_EVENT_DATA_QUEUED = 5,      /* body bytes wait: value = bytes queued, -1 from a flush */
  INET_EVENT_RECEIVE_START = 6,    /* a frame header arrived: value = declared length */
  INET_EVENT_RECEIVE_PROGRESS = 7, /* a frame is still in progress: value = bytes this pass */
  INET_EVENT_IMAGE = 8,
  INET_EVENT_MMDATA = 9,
  INET_EVENT_SOUND = 10,
  INET_EVENT_USER1 = 11, /* also bytes that belong to no frame */
  INET_EVENT_USER2 = 12,
  INET_EVENT_USER3 = 13,
  INET_EVENT_USER4 = 14,
  INET_EVENT_COMMAND = 15,
  INET_EVENT_RESPONSE = 16
};

/* Selectors of V_InetGetHostName. */
enum { INET_HOST_NAME = 0, INET_HOST_ADDRESS = 1 };

/* Receives every event of a connection. `data` and `value` depend on the event. */
typedef void(VINET_CALL* VINET_INET_CALLBACK)(VINET_SOCKET socket, int32_t event,
                                              int32_t status, void* data, int32_t value,
                                              void* userData);
/* Receives commands from the peer; `parameters` points at the received parameter list. */
typedef void(VINET_CALL* VINET_COMMAND_CALLBACK)(VINET_SOCKET socket, int32_t commandCode,
                                                 int32_t commandId, int32_t status,
                                                 int32_t parameterCount, const void* parameters,
                                                 uint32_t extraSize, void* extra,
                                                 void* userData);
/* Receives responses from the peer; `result` is the responder's result word. */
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
/* Takes over a socket the application set up; `socketOut` may be null. */
VINET_API int32_t VINET_CALL V_InetAttachToSocket(VINET_SOCKET* socketOut, VINET_SOCKET socket,
                                                  VINET_INET_CALLBACK callback, void* userData);
/* Hands `socket` back without closing it; with `waitForQueue`, once what is queued has
 * gone out (then *socketOut, if given, receives the socket). Always 1. */
VINET_API int32_t VINET_CALL V_InetDetachFromSocket(VINET_SOCKET socket, int32_t waitForQueue,
                                                    VINET_SOCKET* socketOut);

/* ---- closing ---- */

/* Closes a connection: hard now, or `graceful` once the queue is empty (then the peer's
 * close ends it with INET_EVENT_CLOSE). 1, or -13 when `socket` is no socket. */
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
 * called from inside a callback. */
VINET_API int32_t VINET_CALL V_InetProcessEvents(int32_t timeoutMs);
/* A descriptor that is readable while the calling thread has messages pending, for
 * another event loop (poll it, then call V_InetProcessEvents(0)); -1 where none exists. */
VINET_API int32_t VINET_CALL V_InetGetEventDescriptor(void);

VINET_EXTERN_C_END

#endif
