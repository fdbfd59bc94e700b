/* Result codes shared by the PSD module, the toolkit libraries and hosts.
 * 1 is success; 0 and negative values are failures. Values that are not
 * listed here (a host callback's own failure, for example) pass through
 * unchanged, so callers treat every value other than RC_SUCCESS as failure. */
#ifndef PX_RESULTS_H
#define PX_RESULTS_H

#include <stdint.h>

#define RC_SUCCESS 1
#define RC_FAILURE 0
#define RC_NO_MEMORY (-1)
#define RC_SEEK_FAILED (-4)
#define RC_WRITE_FAILED (-5)
#define RC_READ_FAILED (-7)
#define RC_BAD_FILENAME (-8)
#define RC_BAD_FORMAT (-9)
#define RC_OPEN_FAILED (-10)
#define RC_UNSUPPORTED_IMAGE (-12)
#define RC_BAD_PARAMETER (-13)
#define RC_CREATE_FAILED (-14)
#define RC_BAD_COMPRESSION (-15)
#define RC_BAD_BITS_PER_PIXEL (-27)
#define RC_LAYER_INDEX (-800)

#ifdef __cplusplus
extern "C" {
#endif

/* The code's name ("RC_READ_FAILED"), or NULL for a value not in the table. */
const char* pxResultName(int32_t result);
/* A short human-readable description; never NULL. */
const char* pxResultText(int32_t result);

#ifdef __cplusplus
}
#endif

#endif
