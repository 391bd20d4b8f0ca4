/* vinet: the command protocol of the public C API: typed parameter lists, packets,
 * commands and responses with their bodies on the wire, the remote-window command set,
 * and the extraction of magnifier-glass data from a bitmap.
 *
 * Parameter lists. A list is an array of VINET_PARAMETER records; whoever holds a list
 * holds its count beside it. A list built by V_InetGetParameters or
 * V_InetCopyParameters owns its block and the data of its string and buffer records,
 * and is released with V_InetFreeParameters.
 *
 * Packets. A packet is a Win32 global memory handle (VINET_PACKET) to a
 * VINET_PACKET_RECORD; it is handed out unlocked, and a reader locks it around each
 * access. The creator's caller owns it and releases it with V_InetFreePacket; sending
 * it does not take it over, so it may be released as soon as the send returns.
 *
 * Received commands and responses reach the connection's VINET_COMMAND_CALLBACK or
 * VINET_RESPONSE_CALLBACK (vinet/core.h), whose `parameters` argument points at
 * `parameterCount` VINET_PARAMETER records (or is null). Everything they point at (the
 * records, string and buffer data, the extra block) belongs to the library and is valid
 * only until the callback returns; never pass it to V_InetFreeParameters. Data lie at
 * any byte alignment: copy them out (memcpy) rather than read wide values in place.
 *   32-bit builds: the records are the 12-byte records of the received body, bound in
 *   place; each string and buffer `value` holds the address of its data.
 *   64-bit builds: the records are a 16-byte native array that the library keeps per
 *   connection; string and buffer values point into the received body. If that array
 *   cannot be allocated the callback's status is INET_ERR_NO_MEMORY and `parameters`
 *   and `extra` are null.
 * A record that fits no data (status INET_ERR_INVALID_DATA) leaves `extra` null, and
 * `parameters` null when the records themselves do not fit the body; otherwise that
 * record and every string and buffer record after it have `value` 0. Without a packet
 * callback the body itself goes to the VINET_INET_CALLBACK as INET_EVENT_COMMAND or
 * INET_EVENT_RESPONSE; its reserved words (offsets 12 and 20, and the value of string
 * and buffer records) then hold the address of what they locate on 32-bit builds, and
 * its offset from the start of the body on 64-bit builds; 0 where there is nothing.
 *
 * Threads. The list, packet and magnifier calls take no lock and touch nothing shared.
 * The senders may be called on any thread; each frame goes out whole. */
#ifndef VINET_COMMAND_H
#define VINET_COMMAND_H

#include <stdarg.h>

#include "vinet/base.h"
#include "vinet/toolkit.h" /* VINET_BITMAP */

VINET_EXTERN_C_BEGIN

/* Parameter types, with the format conversion that produces each. */
enum {
  INET_PARAM_INT = 0,    /* "%d"  signed 32 bits */
  INET_PARAM_UINT = 1,   /* "%ud" unsigned 32 bits */
  INET_PARAM_CHAR = 2,   /* "%c"  signed 8 bits */
  INET_PARAM_UCHAR = 3,  /* "%uc" unsigned 8 bits */
  INET_PARAM_STRING = 4, /* "%s"  NUL-terminated UTF-16 string */
  INET_PARAM_USHORT = 6, /* "%us" unsigned 16 bits */
  INET_PARAM_SHORT = 7,  /* "%ss" signed 16 bits */
  INET_PARAM_BUFFER = 8  /* "%bs" bytes; their count is the integer parameter before */
};

/* Command codes of the remote-window command set; a response repeats its command's. */
enum {
  INET_CMD_LOAD = 0,
  INET_CMD_SAVE = 1,
  INET_CMD_CREATE_WIN = 2,
  INET_CMD_SIZE_WIN = 3,
  INET_CMD_CLOSE_WIN = 4,
  INET_CMD_SHOW_WIN = 5,
  INET_CMD_SET_RECT = 6,
  INET_CMD_ATTACH_BITMAP = 8,
  INET_CMD_FREE_BITMAP = 9,
  INET_CMD_GET_MAG_GLASS_DATA = 10
};

/* One typed value: 12 bytes on 32-bit builds (the wire's layout), 16 on 64-bit ones.
 * `size`: the data bytes of a string (its UTF-16 units and the 0 unit) or a buffer; 0
 * for every other type, and for a string or buffer without data, whatever `value`
 * holds. `value`: for the integer types the number in its low 32 bits (zero-extended:
 * read it back as (int32_t)value, (uint8_t)value, (int16_t)value and so on; in a
 * received list the bits above an 8- or 16-bit value are the peer's and carry nothing);
 * for strings and buffers the address of the data, or 0. */
typedef struct VINET_PARAMETER {
  uint32_t type;
  uint32_t size;
  uintptr_t value;
} VINET_PARAMETER;

#if defined(__cplusplus)
static_assert(sizeof(VINET_PARAMETER) == 8 + sizeof(void*), "12 bytes on 32-bit builds");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(VINET_PARAMETER) == 8 + sizeof(void*), "12 bytes on 32-bit builds");
#endif

/* A packet: a handle to a global memory block holding a VINET_PACKET_RECORD. */
typedef void* VINET_PACKET;

/* What a packet holds: its own parameter list and its own copy of the extra block
 * (extraSize 0 and extra null when it has none). */
typedef struct VINET_PACKET_RECORD {
  int32_t parameterCount;
  VINET_PARAMETER* parameters;
  uint32_t extraSize;
  void* extra;
} VINET_PACKET_RECORD;

/* ---- parameter lists ---- */

/* Builds a list from `format`, a run of conversions with nothing between them
 * ("%s%ud%d"; the first other character ends the run, "%d%d abc" is two parameters),
 * taking one argument of `args` per conversion: an int for "%d", "%ud", "%c", "%uc",
 * "%ss", "%us" (the 8- and 16-bit ones keep its low bits); a pointer, or null, for "%s"
 * (copied with its terminator) and "%bs" (as many bytes as the value of the integer
 * conversion just before it, which "%bs" must follow). A null format, or one that does
 * not start with "%", gives count 0 and a null list. 1; INET_ERR_INVALID_PARAMETER for
 * a format outside this language or a null out-parameter (nothing is allocated or
 * written); INET_ERR_NO_MEMORY (nothing is left allocated or written). */
VINET_API int32_t VINET_CALL V_InetGetParameters(int32_t* countOut, VINET_PARAMETER** listOut,
                                                 const char* format, va_list args);
/* Copies `count` records of `source` into a new list, with copies of their string and
 * buffer data; records of other types get size 0. Count 0 gives a null list. 1;
 * INET_ERR_NO_MEMORY (nothing left allocated, *listOut untouched);
 * INET_ERR_INVALID_PARAMETER for a negative count or a null pointer. */
VINET_API int32_t VINET_CALL V_InetCopyParameters(VINET_PARAMETER** listOut, int32_t count,
                                                  const VINET_PARAMETER* source);
/* Releases a list built by the two calls above and the data its records own. A null
 * list and a list of no records (count 0 or less) are both accepted. */
VINET_API void VINET_CALL V_InetFreeParameters(VINET_PARAMETER* list, int32_t count);

/* ---- packets ---- */

/* Creates a packet whose list is built from `format` and the values that follow, as by
 * V_InetGetParameters (null or "" for none), with a copy of `extraSize` bytes at
 * `extra` (none when either is 0 or null). Pass null strings and buffers as typed
 * pointers. 1; INET_ERR_INVALID_PARAMETER (bad format or null packetOut);
 * INET_ERR_NO_MEMORY. On failure nothing is left allocated and *packetOut is untouched. */
VINET_API int32_t VINET_CALL V_InetCreatePacket(VINET_PACKET* packetOut, uint32_t extraSize,
                                                const void* extra, const char* format, ...);
/* As V_InetCreatePacket, with a copy (V_InetCopyParameters) of the `count` records at
 * `source` as its list. */
VINET_API int32_t VINET_CALL V_InetCreatePacketFromParams(VINET_PACKET* packetOut,
                                                          uint32_t extraSize, const void* extra,
                                                          int32_t count,
                                                          const VINET_PARAMETER* source);
/* Releases a packet with its list, the list's data and its extra block. A handle that
 * cannot be locked (null, already released) is ignored. */
VINET_API void VINET_CALL V_InetFreePacket(VINET_PACKET packet);

/* ---- commands and responses ---- */

/* Sends a command frame carrying `packet` (null: no parameters, no extra block).
 * Body, little-endian 32-bit words: commandCode, commandId, parameterCount, 0,
 * extraSize, 0; the 12-byte records (type, size, value; 0 in place of a string's or
 * buffer's address, and size 0 for types that carry no data); the string and buffer
 * data in record order; the extra block. 1 when all went out; INET_ERR_WOULD_BLOCK when
 * some waits in the queue (accepted: it goes out later); INET_ERR_INVALID_PARAMETER
 * (no connection, a packet that cannot be locked or is inconsistent, a body of 2^31
 * bytes or more); INET_ERR_NO_MEMORY; a socket error. */
VINET_API int32_t VINET_CALL V_InetSendCmd(VINET_SOCKET socket, uint32_t commandCode,
                                           uint32_t commandId, VINET_PACKET packet);
/* Sends a response frame: as a command, with `result` as the word at offset 24, before
 * the records. Results as V_InetSendCmd. */
VINET_API int32_t VINET_CALL V_InetSendRsp(VINET_SOCKET socket, uint32_t commandCode,
                                           uint32_t commandId, VINET_PACKET packet,
                                           int32_t result);

/* ---- the remote-window command set ----
 * Each wrapper builds a packet with its code's fixed format, sends it with
 * V_InetSendCmd or V_InetSendRsp, releases it and returns the send's result (or
 * INET_ERR_NO_MEMORY when the packet cannot be built; nothing is sent then). The
 * library attaches no meaning to the values; the two applications agree on it.
 * A "%bs" buffer's byte count is the argument just before it. Response wrappers also
 * carry an extra block and the `result` word unchanged. */

/* INET_CMD_LOAD, "%s%d%d%ud". */
VINET_API int32_t VINET_CALL V_InetSendLoadCmd(VINET_SOCKET socket, uint32_t commandId,
                                               const VINET_WCHAR* string1, int32_t int1,
                                               int32_t int2, uint32_t uint1);
/* INET_CMD_SAVE, "%s%ud%d%d%d%ud". */
VINET_API int32_t VINET_CALL V_InetSendSaveCmd(VINET_SOCKET socket, uint32_t commandId,
                                               const VINET_WCHAR* string1, uint32_t uint1,
                                               int32_t int1, int32_t int2, int32_t int3,
                                               uint32_t uint2);
/* INET_CMD_CREATE_WIN, "%s%s%ud%d%d%d%d%ud". */
VINET_API int32_t VINET_CALL V_InetSendCreateWinCmd(VINET_SOCKET socket, uint32_t commandId,
                                                    const VINET_WCHAR* string1,
                                                    const VINET_WCHAR* string2, uint32_t uint1,
                                                    int32_t int1, int32_t int2, int32_t int3,
                                                    int32_t int4, uint32_t uint2);
/* INET_CMD_SIZE_WIN, "%ud%d%d%d%d". */
VINET_API int32_t VINET_CALL V_InetSendSizeWinCmd(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t uint1, int32_t int1, int32_t int2,
                                                  int32_t int3, int32_t int4);
/* INET_CMD_CLOSE_WIN, "%ud". */
VINET_API int32_t VINET_CALL V_InetSendCloseWinCmd(VINET_SOCKET socket, uint32_t commandId,
                                                   uint32_t uint1);
/* INET_CMD_SHOW_WIN, "%ud%d". */
VINET_API int32_t VINET_CALL V_InetSendShowWinCmd(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t uint1, int32_t int1);
/* INET_CMD_SET_RECT, "%ud%d%d%d%d%d". */
VINET_API int32_t VINET_CALL V_InetSendSetRectCmd(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t uint1, int32_t int1, int32_t int2,
                                                  int32_t int3, int32_t int4, int32_t int5);
/* INET_CMD_ATTACH_BITMAP, "%ud%ud". */
VINET_API int32_t VINET_CALL V_InetSendAttachBitmapCmd(VINET_SOCKET socket, uint32_t commandId,
                                                       uint32_t uint1, uint32_t uint2);
/* INET_CMD_FREE_BITMAP, "%ud". */
VINET_API int32_t VINET_CALL V_InetSendFreeBitmapCmd(VINET_SOCKET socket, uint32_t commandId,
                                                     uint32_t uint1);
/* INET_CMD_GET_MAG_GLASS_DATA, "%ud%ud%bs%d%d": `byteCount` bytes at `bytes`. */
VINET_API int32_t VINET_CALL V_InetSendGetMagGlassDataCmd(VINET_SOCKET socket,
                                                          uint32_t commandId, uint32_t uint1,
                                                          uint32_t byteCount, const void* bytes,
                                                          int32_t int1, int32_t int2);

/* INET_CMD_LOAD response, "%ud". */
VINET_API int32_t VINET_CALL V_InetSendLoadRsp(VINET_SOCKET socket, uint32_t commandId,
                                               uint32_t uint1, uint32_t extraSize,
                                               const void* extra, int32_t result);
/* INET_CMD_SAVE response, no parameters. */
VINET_API int32_t VINET_CALL V_InetSendSaveRsp(VINET_SOCKET socket, uint32_t commandId,
                                               uint32_t extraSize, const void* extra,
                                               int32_t result);
/* INET_CMD_CREATE_WIN response, "%ud". */
VINET_API int32_t VINET_CALL V_InetSendCreateWinRsp(VINET_SOCKET socket, uint32_t commandId,
                                                    uint32_t uint1, uint32_t extraSize,
                                                    const void* extra, int32_t result);
/* INET_CMD_SIZE_WIN response, no parameters. */
VINET_API int32_t VINET_CALL V_InetSendSizeWinRsp(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t extraSize, const void* extra,
                                                  int32_t result);
/* INET_CMD_CLOSE_WIN response, no parameters. */
VINET_API int32_t VINET_CALL V_InetSendCloseWinRsp(VINET_SOCKET socket, uint32_t commandId,
                                                   uint32_t extraSize, const void* extra,
                                                   int32_t result);
/* INET_CMD_SHOW_WIN response, no parameters. */
VINET_API int32_t VINET_CALL V_InetSendShowWinRsp(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t extraSize, const void* extra,
                                                  int32_t result);
/* INET_CMD_SET_RECT response, no parameters. */
VINET_API int32_t VINET_CALL V_InetSendSetRectRsp(VINET_SOCKET socket, uint32_t commandId,
                                                  uint32_t extraSize, const void* extra,
                                                  int32_t result);
/* INET_CMD_ATTACH_BITMAP response, no parameters. */
VINET_API int32_t VINET_CALL V_InetSendAttachBitmapRsp(VINET_SOCKET socket, uint32_t commandId,
                                                       uint32_t extraSize, const void* extra,
                                                       int32_t result);
/* INET_CMD_FREE_BITMAP response, no parameters. */
VINET_API int32_t VINET_CALL V_InetSendFreeBitmapRsp(VINET_SOCKET socket, uint32_t commandId,
                                                     uint32_t extraSize, const void* extra,
                                                     int32_t result);
/* INET_CMD_GET_MAG_GLASS_DATA response, "%ud%bs%ud%bs%d%d": `byteCount1` bytes at
 * `bytes1` (the magnifier data, say), `byteCount2` bytes at `bytes2`. */
VINET_API int32_t VINET_CALL V_InetSendGetMagGlassDataRsp(VINET_SOCKET socket,
                                                          uint32_t commandId,
                                                          uint32_t byteCount1,
                                                          const void* bytes1,
                                                          uint32_t byteCount2,
                                                          const void* bytes2, int32_t int1,
                                                          int32_t int2, uint32_t extraSize,
                                                          const void* extra, int32_t result);

/* ---- magnifier-glass data ---- */

/* Cuts the pixels of a rectangle of 8 x 8 blocks out of `bitmap`. Blocks are numbered
 * row by row over the bitmap (blocks in the last column and row are cut off by its
 * edge); `firstBlock` and `lastBlock` name the top-left and bottom-right blocks of the
 * rectangle (none when the first's column lies right of the last's). Block k of the
 * rectangle, counted row by row, is left out when bit k % 8 of blockMask[k / 8] is set.
 * Output: one 32-bit colour (0x00RRGGBB) per pixel of each block left in, the blocks in
 * order, each row by row from left to right. *byteCountOut receives 4 x the number of
 * values; with `pixels` null only the count is computed (no pixel is read), so call
 * once for the size and again with room for it. 1; INET_ERR_INVALID_PARAMETER (null
 * bitmap, count or mask, an index outside the grid, firstBlock after lastBlock, a count
 * beyond 32 bits); INET_ERR_NO_BITMAP (valid indices but no image). Nothing is written
 * on failure. */
VINET_API int32_t VINET_CALL V_InetGetMagGlassData(VINET_BITMAP* bitmap, uint32_t* byteCountOut,
                                                   uint32_t* pixels, const uint8_t* blockMask,
                                                   int32_t firstBlock, int32_t lastBlock);

VINET_EXTERN_C_END

#endif
