/* Drives the ten functions of libquorlin from C through their edge cases.
 * Usage: capi_prog DISK TRUNCATED. Prints the recognition text of both
 * images, one a line; any failed check prints "FAIL ..." and exits 1. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorlin.h"

static int failures = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "FAIL %s:%d: %s (last error: %s)\n", __FILE__,     \
              __LINE__, #cond, quorlin_last_error());                    \
      failures++;                                                        \
    }                                                                    \
  } while (0)

static int error_is(const char* want) { return strcmp(quorlin_last_error(), want) == 0; }

static pthread_barrier_t barrier;

static void* thread_a(void* out) {
  CHECK(quorlin_size(NULL) == 0);
  pthread_barrier_wait(&barrier);
  pthread_barrier_wait(&barrier);
  *(int*)out = error_is("null handle");
  return NULL;
}

static void* thread_b(void* out) {
  pthread_barrier_wait(&barrier);
  CHECK(quorlin_open(NULL) == NULL);
  pthread_barrier_wait(&barrier);
  *(int*)out = error_is("null path");
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* version = quorlin_version();
  CHECK(version != NULL && strncmp(version, "0.3.0 (build ", 13) == 0);
  CHECK(quorlin_version() == version);
  CHECK(error_is(""));

  CHECK(quorlin_open(NULL) == NULL && error_is("null path"));
  CHECK(quorlin_open("bad\xff name") == NULL && error_is("path is not UTF-8"));
  CHECK(quorlin_open("/no/such/image") == NULL &&
        strncmp(quorlin_last_error(), "/no/such/image: ", 16) == 0);
  CHECK(quorlin_size(NULL) == 0 && error_is("null handle"));
  CHECK(quorlin_read(NULL, 0, NULL, 0) == -1 && error_is("null handle"));
  CHECK(quorlin_recognize(NULL) == NULL && error_is("null handle"));
  quorlin_close(NULL);
  quorlin_string_free(NULL);

  QuorlinHandle* h = quorlin_open(argv[1]);
  CHECK(h != NULL);
  if (!h) return 1;
  uint64_t size = quorlin_size(h);
  CHECK(size > 1024);
  /* A success leaves the last error alone. */
  CHECK(error_is("null handle"));

  uint8_t buf[600];
  memset(buf, 0xEE, sizeof buf);
  CHECK(quorlin_read(h, 0, NULL, 0) == 0);
  CHECK(quorlin_read(h, 0, NULL, 10) == -1 && error_is("null buffer"));
  CHECK(quorlin_read(h, size, buf, sizeof buf) == 0 && buf[0] == 0xEE);
  CHECK(quorlin_read(h, size + 4096, buf, sizeof buf) == 0 && buf[0] == 0xEE);
  CHECK(quorlin_read(h, UINT64_MAX, buf, sizeof buf) == 0);
  CHECK(quorlin_read(h, size - 10, buf, sizeof buf) == 10 && buf[10] == 0xEE);
  CHECK(quorlin_read(h, 0, buf, 512) == 512 && buf[510] == 0x55 && buf[511] == 0xAA);

  CHECK(quorlin_device_info(0) == NULL && error_is("device index out of range"));
  CHECK(quorlin_device_info(-1) == NULL && error_is("device index out of range"));
  int32_t count = quorlin_device_count();
  CHECK(count >= 0);
  CHECK(quorlin_device_info(count) == NULL && error_is("device index out of range"));
  for (int32_t i = 0; i < count; ++i) {
    char* d = quorlin_device_info(i);
    CHECK(d != NULL && strncmp(d, "{\"path\":\"/dev/", 14) == 0 && strstr(d, "\"read_only\":") != NULL);
    quorlin_string_free(d);
  }

  char* text = quorlin_recognize(h);
  CHECK(text != NULL);
  if (text) printf("%s\n", text);
  quorlin_string_free(text);
  quorlin_close(h);

  QuorlinHandle* t = quorlin_open(argv[2]);
  CHECK(t != NULL);
  if (t) {
    char* tt = quorlin_recognize(t);
    CHECK(tt != NULL);
    if (tt) printf("%s\n", tt);
    quorlin_string_free(tt);
    quorlin_close(t);
  }

  /* Each thread keeps its own last error. */
  int a_ok = 0, b_ok = 0;
  pthread_t ta, tb;
  pthread_barrier_init(&barrier, NULL, 2);
  pthread_create(&ta, NULL, thread_a, &a_ok);
  pthread_create(&tb, NULL, thread_b, &b_ok);
  pthread_join(ta, NULL);
  pthread_join(tb, NULL);
  pthread_barrier_destroy(&barrier);
  CHECK(a_ok && b_ok);

  return failures ? 1 : 0;
}
