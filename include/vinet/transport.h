/* vinet: transport part of the public C API (filled in as it is built). */
#ifndef VINET_TRANSPORT_H
#define VINET_TRANSPORT_H

#include "vinet/base.h"

#endif
