/* peloNativeBridge.h: the C interface, under the include path it had first.
 * New code includes <peloNativeBridge/peloNativeBridge.h>. */
#include "peloNativeBridge/peloNativeBridge.h"
