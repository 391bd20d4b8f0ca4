/* vinet: uu part of the public C API (filled in as it is built). */
#ifndef VINET_UU_H
#define VINET_UU_H

#include "vinet/base.h"

#endif
