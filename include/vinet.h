/* vinet: the public C API. Include this header; it brings in every part:
 *   vinet/base.h       calling convention, result codes
 *   vinet/core.h       lifetime, connections, callbacks, events, queue, host name
 *   vinet/transport.h  frame types, senders, receiving
 *   vinet/command.h    parameter lists, packets, commands and responses, magnifier data
 *   vinet/uu.h         UU-encoded files
 *   vinet/toolkit.h    bitmaps and BMP files for applications
 *   vinet/stats.h      per-connection statistics */
#ifndef VINET_H
#define VINET_H

#include "vinet/base.h"
#include "vinet/core.h"
#include "vinet/transport.h"
#include "vinet/command.h"
#include "vinet/uu.h"
#include "vinet/toolkit.h"
#include "vinet/stats.h"

#endif
