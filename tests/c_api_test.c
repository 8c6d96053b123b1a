/* Compiled as C11: proves the public header is C and that a C program can
 * use the library's C-facing parts: error messages, NPN selection and the
 * gzip decoder.  A plain C zlib stream is the decoder's input. */
#include <quilex/quilex.h>

#include <stdio.h>
#include <string.h>
#include <zlib.h>

static int failures = 0;

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                   \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

static void test_version(void) {
  CHECK(strcmp(quilex_version(), QUILEX_VERSION) == 0);
}

static void test_strerror(void) {
  CHECK(strcmp(quilex_strerror(0), "Success") == 0);
  CHECK(strcmp(quilex_strerror(QUILEX_ERR_INVALID_ARGUMENT),
               "Invalid argument") == 0);
  CHECK(strcmp(quilex_strerror(QUILEX_ERR_NO_MEMORY), "Out of memory") == 0);
  CHECK(strcmp(quilex_strerror(QUILEX_ERR_FATAL), "Unknown error code") == 0);
  CHECK(QUILEX_ERR_CALLBACK_FAILURE < QUILEX_ERR_FATAL);
}

static void test_npn(void) {
  static const unsigned char offer[] = "\x08http/1.1\x06spdy/2\x08spdy/3.1";
  unsigned char *out = NULL;
  unsigned char outlen = 0;
  size_t n = 0;
  const quilex_npn_proto *list = quilex_npn_get_proto_list(&n);
  CHECK(n == 3);
  CHECK(list[0].version == QUILEX_PROTO_SPDY3_1);

  int version = quilex_select_next_protocol(&out, &outlen, offer,
                                            (unsigned int)(sizeof(offer) - 1));
  CHECK(version == QUILEX_PROTO_SPDY3_1);
  CHECK(outlen == 8 && memcmp(out, "spdy/3.1", 8) == 0);
  CHECK(quilex_npn_get_version(out, outlen) == QUILEX_PROTO_SPDY3_1);
}

static void test_gzip(void) {
  static const char body[] = "a gzip-coded body, decoded from C";
  unsigned char gz[256];
  unsigned char plain[sizeof(body)];
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  CHECK(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) == Z_OK);
  zs.next_in = (Bytef *)body;
  zs.avail_in = sizeof(body);
  zs.next_out = gz;
  zs.avail_out = sizeof(gz);
  CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  size_t gzlen = zs.total_out;
  deflateEnd(&zs);

  quilex_gzip *inflater = NULL;
  CHECK(quilex_gzip_inflate_new(&inflater) == 0);
  if (inflater == NULL) return;
  size_t outlen = sizeof(plain);
  size_t inlen = gzlen;
  CHECK(quilex_gzip_inflate(inflater, plain, &outlen, gz, &inlen) == 0);
  CHECK(inlen == gzlen);
  CHECK(outlen == sizeof(body) && memcmp(plain, body, sizeof(body)) == 0);
  inlen = 0;
  outlen = sizeof(plain);
  CHECK(quilex_gzip_inflate(inflater, plain, &outlen, gz, &inlen) ==
        QUILEX_ERR_GZIP);
  quilex_gzip_inflate_del(inflater);
  quilex_gzip_inflate_del(NULL);
}

int main(void) {
  test_version();
  test_strerror();
  test_npn();
  test_gzip();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("c api ok\n");
  return 0;
}
