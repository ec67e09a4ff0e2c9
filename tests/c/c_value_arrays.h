/* c_value_arrays.h: calls made from C with their arguments in XnbValue arrays, for the tests to drive. */
#ifndef PELO_TEST_C_VALUE_ARRAYS_H
#define PELO_TEST_C_VALUE_ARRAYS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* date.plusDays(-1); the new date's name is copied into copy. */
int cPlusDaysBack(const char* date, char* copy, size_t size);
/* obj.put(long, long, int, float, double, Object) with -1, 2 to the 32nd,
 * -1, 1.5f, 0.1, "v#1". */
int cPutEveryWidth(const char* obj);
/* new C(char, short, byte, boolean) with 0xFFFF, -2, -1, 1; the new
 * object's name is copied into copy. */
int cNewFromNarrowTypes(const char* cls, char* copy, size_t size);

#ifdef __cplusplus
}
#endif

#endif
