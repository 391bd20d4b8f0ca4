/* vinet: UU encoding and decoding of files.
 *
 * Both calls work on whole files, on the caller's thread, and share no state: they may
 * run on any thread, at the same time as each other and as the rest of the library.
 * Paths are NUL-terminated UTF-16. */
#ifndef VINET_UU_H
#define VINET_UU_H

#include "vinet/base.h"

VINET_EXTERN_C_BEGIN

/* Encodes the file at `inputPath` into a new UU text file at `outputPath` (an existing
 * file is emptied first). The text is UTF-16 little-endian without a byte-order mark:
 * "begin 600 " and `inputPath` exactly as given, ended by a line feed alone; lines of
 * up to 45 input bytes (a length character, then four characters per three bytes, the
 * grave accent standing for 0), each ended by carriage return and line feed; "end"
 * with carriage return and line feed.
 *
 * INET_SUCCESS; INET_ERR_INVALID_PARAMETER for a null path; INET_ERR_FILE_OPEN when the
 * input cannot be opened (no output is created) or a read of it fails;
 * INET_ERR_FILE_WRITE when the output cannot be created or written; INET_ERR_NO_MEMORY.
 * After a failed read or write the output holds what was written so far and no "end"
 * line, so no decoder takes it for complete. */
VINET_API int32_t VINET_CALL V_InetUUencode(const VINET_WCHAR* inputPath,
                                            const VINET_WCHAR* outputPath);

/* Decodes the UU text at `inputPath` and writes the bytes it stands for to
 * `outputPath` (created, or emptied if it exists). It reads what V_InetUUencode writes
 * and classic 8-bit UU text alike: lines before the begin line ("begin", an octal mode,
 * a name) are skipped, lines end with a line feed or carriage return and line feed,
 * space and grave accent both stand for 0, and the data ends with a zero-length line or
 * directly with "end". The name in the begin line is never used.
 *
 * INET_SUCCESS; INET_ERR_INVALID_PARAMETER for a null path; INET_ERR_FILE_OPEN when the
 * input cannot be opened (no output is created) or a read of it fails;
 * INET_ERR_FILE_WRITE when the output cannot be created or written; INET_ERR_NO_MEMORY;
 * INET_ERR_INVALID_DATA when the input is not UU text (no begin line, a character
 * outside the alphabet, a line shorter than its length character says, no "end" line).
 * On every failure after the output was created it is emptied again, never left holding
 * part of the data. */
VINET_API int32_t VINET_CALL V_InetUUdecode(const VINET_WCHAR* inputPath,
                                            const VINET_WCHAR* outputPath);

VINET_EXTERN_C_END

#endif
