/* vinet: core part of the public C API (filled in as it is built). */
#ifndef VINET_CORE_H
#define VINET_CORE_H

#include "vinet/base.h"

#endif
