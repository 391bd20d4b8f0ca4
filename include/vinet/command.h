/* vinet: command part of the public C API (filled in as it is built). */
#ifndef VINET_COMMAND_H
#define VINET_COMMAND_H

#include "vinet/base.h"

#endif
