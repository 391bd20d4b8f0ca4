/* vinet: transport part of the public C API: frame types and the part flags of the
 * runs a frame is sent as. Senders and receiving are added here as they are built. */
#ifndef VINET_TRANSPORT_H
#define VINET_TRANSPORT_H

#include "vinet/base.h"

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

VINET_EXTERN_C_END

#endif
