/* libquorlin: read-only access to disk images and disks.
 *
 * A handle opens a raw file, a disk device, a virtual-machine or forensic
 * image, an Apple disk image or a sparse bundle by path, and reads the disk
 * it holds by byte offset. Recognition and the disk list answer JSON text.
 * A failing call returns NULL, -1 or 0 and leaves a message in the calling
 * thread's last error (quorlin_last_error). Strings returned by
 * quorlin_device_info and quorlin_recognize belong to the caller and are
 * released with quorlin_string_free. */
#ifndef QUORLIN_H
#define QUORLIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorlinHandle QuorlinHandle;

/* Opens the image or device at path (UTF-8); NULL on failure. */
QuorlinHandle* quorlin_open(const char* path);
/* Reads up to len bytes at offset into buf: the count placed, 0 at or past
 * the end, -1 on failure. */
int64_t quorlin_read(QuorlinHandle* h, uint64_t offset, uint8_t* buf, size_t len);
/* The disk's size in bytes; 0 on failure. */
uint64_t quorlin_size(QuorlinHandle* h);
/* Releases the handle; NULL is ignored. */
void quorlin_close(QuorlinHandle* h);
/* Lists the machine's disks afresh and answers their number; -1 on failure. */
int32_t quorlin_device_count(void);
/* The JSON object of entry index of the latest list; NULL on failure. */
char* quorlin_device_info(int32_t index);
/* The partition map and file systems of the disk as JSON; NULL on failure. */
char* quorlin_recognize(QuorlinHandle* h);
/* The calling thread's last error, "" before the first failure. */
const char* quorlin_last_error(void);
/* Releases a string from quorlin_device_info or quorlin_recognize. */
void quorlin_string_free(char* s);
/* "0.3.0 (build <id>)"; owned by the library. */
const char* quorlin_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORLIN_H */
