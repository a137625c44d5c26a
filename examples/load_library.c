/* Loads a plain library through the object manager, as a host does: the
 * greeter (or the library named on the command line) by KestrumLoadLibrary,
 * prints the path the manager reports for it, calls its GreeterGreet and
 * frees it again.
 *
 *   load_library [path-to-library [name]]
 */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>
#include <wchar.h>

#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

typedef int (*GreetFunction)(const char* name, char* buffer, unsigned size);

/* A UTF-16 copy of a text in the locale's encoding, or null. */
static char16_t* Widen(const char* text) {
  size_t length = strlen(text);
  char16_t* wide = calloc(length + 1, sizeof *wide);
  if (wide == NULL) return NULL;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  const char* p = text;
  const char* const end = text + length;
  size_t at = 0;
  for (;;) {
    size_t used = mbrtoc16(&wide[at], p, (size_t)(end - p), &state);
    if (used == (size_t)-3) { /* the second half of a surrogate pair */
      ++at;
      continue;
    }
    if (p == end) break;
    if (used == (size_t)-1 || used == (size_t)-2) {
      free(wide);
      return NULL;
    }
    if (used == 0) break;
    p += used;
    ++at;
  }
  wide[at] = 0;
  return wide;
}

/* Prints a UTF-16 text in the locale's encoding. */
static void PrintWide(const char16_t* text) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  char bytes[8];
  for (; *text != 0; ++text) {
    size_t n = c16rtomb(bytes, *text, &state);
    if (n != (size_t)-1) fwrite(bytes, 1, n, stdout);
  }
}

/* Frees an error block, saying which call failed. */
static int Failed(const char* call, KestrumTaggedBlock* error) {
  fprintf(stderr, "load_library: %s failed (error block of %u bytes)\n", call,
          error != NULL ? (unsigned)error->size : 0u);
  KestrumFree(error);
  return 1;
}

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  const char* path = argc > 1 ? argv[1] : GREETER_PATH;
  const char* name = argc > 2 ? argv[2] : "world";
  char16_t* widePath = Widen(path);
  if (widePath == NULL) {
    fprintf(stderr, "load_library: the path is not valid text\n");
    return 1;
  }

  KestrumTaggedBlock* error = NULL;
  uint32_t id = KestrumLoadLibrary(widePath, &error);
  free(widePath);
  if (id == 0) return Failed("KestrumLoadLibrary", error);

  char16_t* reported = KestrumGetLibraryPath(id, &error);
  if (reported == NULL) return Failed("KestrumGetLibraryPath", error);
  printf("loaded library %u: ", (unsigned)id);
  PrintWide(reported);
  printf("\n");
  KestrumFree(reported);

  GreetFunction greet = (GreetFunction)KestrumGetSymbolAddress(id, "GreeterGreet", &error);
  if (greet == NULL) {
    if (error != NULL) return Failed("KestrumGetSymbolAddress", error);
    fprintf(stderr, "load_library: the library has no GreeterGreet\n");
  } else {
    char greeting[128];
    greet(name, greeting, sizeof greeting);
    printf("%s\n", greeting);
  }

  KestrumFreeLibrary(id, &error);
  if (error != NULL) return Failed("KestrumFreeLibrary", error);
  return 0;
}
