/* The greeter: a small shared library with one export, which
 * examples/load_library.c loads through the object manager. */
#include <stdio.h>

/* Writes a greeting for `name` into buffer (at most size bytes with the
 * NUL) and answers the length it needed. */
__attribute__((visibility("default"))) int GreeterGreet(const char* name, char* buffer,
                                                        unsigned size) {
  return snprintf(buffer, size, "Hello, %s, from the greeter.", name != NULL ? name : "stranger");
}
