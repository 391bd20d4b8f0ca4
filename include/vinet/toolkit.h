/* vinet: bitmaps and image files for applications. A VINET_BITMAP is the imaging
 * toolkit's 164-byte bitmap descriptor; images travel as BMP, PNG or JPEG files.
 *
 * Coordinates of the V_InetBitmap... calls are image coordinates: x from 0 (left) to
 * width - 1, y from 0 (top) to height - 1. Colours are 0x00RRGGBB; the top byte is
 * ignored on input and 0 on output. A bitmap record is used by one thread at a time. */
#ifndef VINET_TOOLKIT_H
#define VINET_TOOLKIT_H

#include "vinet/base.h"

VINET_EXTERN_C_BEGIN

/* The bitmap descriptor: 164 bytes on every platform. Fields other than width,
 * height and flags belong to the toolkit: zero them in a record you build yourself,
 * and do not copy a record that holds an image (each copy would own the pixels). */
typedef struct VINET_BITMAP {
  int32_t width;   /* pixels */
  int32_t height;  /* pixels */
  uint32_t flags;  /* bit 0: the record holds image data */
  uint32_t reserved[38];
} VINET_BITMAP;

#if defined(__cplusplus)
static_assert(sizeof(VINET_BITMAP) == 164, "the toolkit's bitmap descriptor is 164 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(VINET_BITMAP) == 164, "the toolkit's bitmap descriptor is 164 bytes");
#endif

#define VINET_BITMAP_HAS_IMAGE 0x1u

/* The largest bitmap: at most 65536 pixels a side and 2^26 pixels in all (8192 x 8192,
 * 192 MiB of pixels), so that no header can make the toolkit allocate gigabytes. */
#define VINET_BITMAP_MAX_SIDE 65536
#define VINET_BITMAP_MAX_PIXELS 67108864

/* File formats of the image file library, for V_InetSendBitmap and
 * V_InetBitmapSaveFile. The BMP formats write a 40-byte BITMAPINFOHEADER and
 * uncompressed (BI_RGB) pixels; 163 to 165 are the variants for which the sender also
 * sets the save options' header version to 3 (the same header).
 *
 * The save parameters (saveParam1 of V_InetSendBitmap and V_InetBitmapSaveFileEx):
 * - VINET_FILE_JPEG: the quality, 1 (smallest) to 100; 0 means
 *   VINET_JPEG_DEFAULT_QUALITY. Colour is subsampled 4:2:0 (baseline JFIF).
 * - VINET_FILE_PNG: the compression level, 1 (fastest) to 9 (smallest); 0 means 6.
 *   The Windows DLL encodes through the system's codec, which picks its own level.
 * - the BMP formats ignore it. saveParam2 is reserved: every format ignores it.
 * Any other value gives VINET_FILE_ERR_INVALID_PARAMETER. */
#define VINET_FILE_BMP 1           /* 24-bit, rows bottom-up */
#define VINET_FILE_BMP32 2         /* 32-bit (blue, green, red, 0), rows bottom-up */
#define VINET_FILE_PNG 3           /* 8-bit RGB PNG, lossless */
#define VINET_FILE_JPEG 4          /* JPEG (JFIF), lossy */
#define VINET_FILE_BMP_V3 163      /* as VINET_FILE_BMP */
#define VINET_FILE_BMP32_V3 164    /* as VINET_FILE_BMP32 */
#define VINET_FILE_BMP_TOPDOWN 165 /* 24-bit, rows top-down (negative height) */

#define VINET_JPEG_DEFAULT_QUALITY 90

/* What the library reads, recognised by content whatever the file's name:
 * - BMP: every header (OS/2 1.x and 2.x, Windows 3, V4, V5); 1-, 2-, 4-, 8-bit palettes,
 *   RLE8 and RLE4, 16-bit (5-5-5, 5-6-5, any bit-field masks), 24-bit, 32-bit with any
 *   masks; rows either way. Alpha is dropped (bitmaps are 24-bit).
 * - PNG: every colour type and depth, interlaced or not; 16-bit samples keep their
 *   high byte, transparency is dropped, gamma and colour profiles are not applied.
 * - JPEG: baseline and progressive, colour and greyscale; CMYK (inverted, as Adobe
 *   writes it) becomes RGB as (1 - C)(1 - K), without a colour profile. The Windows
 *   DLL refuses CMYK as VINET_FILE_ERR_UNSUPPORTED. The EXIF orientation tag is not
 *   applied: the pixels come as they are stored, as most decoders give them.
 *
 * Failure codes of the image file library. They lie outside the range of the vinet
 * result codes and reach the application unchanged as the status of an image event
 * or the result of V_InetSendBitmap. */
#define VINET_FILE_ERR_NOT_IMAGE (-1000)         /* no file of a format read, its header contradicts itself, or its data are broken */
#define VINET_FILE_ERR_UNSUPPORTED (-1001)       /* a kind not read (compression, bit count, header, colour space) */
#define VINET_FILE_ERR_TRUNCATED (-1002)         /* the bytes end before the image does */
#define VINET_FILE_ERR_TOO_LARGE (-1003)         /* beyond VINET_BITMAP_MAX_SIDE or _MAX_PIXELS; a JPEG to save: a side beyond 65500 */
#define VINET_FILE_ERR_NO_MEMORY (-1004)         /* an allocation failed */
#define VINET_FILE_ERR_INVALID_PARAMETER (-1005) /* a null pointer, a record size, an unknown format or save parameter */
#define VINET_FILE_ERR_NO_IMAGE (-1006)          /* the bitmap to save holds no image */

/* Gives `bitmap` a new black 24-bit image of width x height pixels. The record's
 * earlier contents are overwritten, not released. INET_SUCCESS, INET_ERR_INVALID_PARAMETER
 * (null, a side below 1 or a size beyond the limits above) or INET_ERR_NO_MEMORY. */
VINET_API int32_t VINET_CALL V_InetBitmapCreate(VINET_BITMAP* bitmap, int32_t width, int32_t height);
/* Releases the image of `bitmap` and clears its flag; a record without one is left as it
 * is. INET_SUCCESS, or INET_ERR_INVALID_PARAMETER for null. */
VINET_API int32_t VINET_CALL V_InetBitmapFree(VINET_BITMAP* bitmap);
/* Sets the pixel at column x, row y. INET_SUCCESS, INET_ERR_NO_BITMAP (no image),
 * INET_ERR_INVALID_PARAMETER (null, or a point outside the image). */
VINET_API int32_t VINET_CALL V_InetBitmapSetPixel(VINET_BITMAP* bitmap, int32_t x, int32_t y, uint32_t color);
/* Reads the pixel at column x, row y into *colorOut; results as V_InetBitmapSetPixel. */
VINET_API int32_t VINET_CALL V_InetBitmapGetPixel(const VINET_BITMAP* bitmap, int32_t x, int32_t y,
                                                  uint32_t* colorOut);
/* Reads the image file (BMP, PNG or JPEG) at `path` (UTF-16, see VINET_WCHAR) into
 * `bitmap` (overwritten as by V_InetBitmapCreate; left untouched on failure).
 * INET_SUCCESS, INET_ERR_INVALID_PARAMETER, INET_ERR_FILE_OPEN (cannot be opened or
 * read), INET_ERR_INVALID_DATA (no file the library reads, or too large),
 * INET_ERR_NO_MEMORY. */
VINET_API int32_t VINET_CALL V_InetBitmapLoadFile(VINET_BITMAP* bitmap, const VINET_WCHAR* path);
/* Writes `bitmap` to a new file at `path` (replacing any) in one of the VINET_FILE_
 * formats, with the file library's current save options and default save parameters.
 * INET_SUCCESS, INET_ERR_INVALID_PARAMETER (null, or an unknown format),
 * INET_ERR_NO_BITMAP, INET_ERR_FILE_WRITE (a file left half written is not removed),
 * INET_ERR_NO_MEMORY. */
VINET_API int32_t VINET_CALL V_InetBitmapSaveFile(const VINET_BITMAP* bitmap, const VINET_WCHAR* path,
                                                  int32_t format);
/* V_InetBitmapSaveFile with the save parameters of V_InetSendBitmap (see above); a
 * parameter out of range gives INET_ERR_INVALID_PARAMETER and writes nothing. */
VINET_API int32_t VINET_CALL V_InetBitmapSaveFileEx(const VINET_BITMAP* bitmap, const VINET_WCHAR* path,
                                                    int32_t format, int32_t saveParam1, int32_t saveParam2);
/* The format the image of `bitmap` was decoded from: VINET_FILE_BMP, VINET_FILE_PNG or
 * VINET_FILE_JPEG for a bitmap from V_InetBitmapLoadFile or an image event, 0 for one
 * made by V_InetBitmapCreate. INET_SUCCESS, INET_ERR_NO_BITMAP (no image),
 * INET_ERR_INVALID_PARAMETER (null). */
VINET_API int32_t VINET_CALL V_InetBitmapGetFormat(const VINET_BITMAP* bitmap, int32_t* formatOut);

VINET_EXTERN_C_END

#endif
