/* vinet: bitmaps and BMP files for applications. A VINET_BITMAP is the imaging
 * toolkit's 164-byte bitmap descriptor; images travel as BMP files. */
#ifndef VINET_TOOLKIT_H
#define VINET_TOOLKIT_H

#include "vinet/base.h"

VINET_EXTERN_C_BEGIN

/* The bitmap descriptor: 164 bytes on every platform. Fields other than width,
 * height and flags belong to the toolkit. */
typedef struct VINET_BITMAP {
  int32_t width;   /* pixels */
  int32_t height;  /* pixels */
  uint32_t flags;  /* bit 0: the record holds image data */
  uint32_t reserved[38];
} VINET_BITMAP;

#define VINET_BITMAP_HAS_IMAGE 0x1u

VINET_EXTERN_C_END

#endif
