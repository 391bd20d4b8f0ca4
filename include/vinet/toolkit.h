/* vinet: toolkit part of the public C API (filled in as it is built). */
#ifndef VINET_TOOLKIT_H
#define VINET_TOOLKIT_H

#include "vinet/base.h"

#endif
