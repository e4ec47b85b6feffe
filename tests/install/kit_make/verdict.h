/* Shared between the engine's two files, so not static; it must still stay
 * out of the export table. */
#ifndef KIT_MAKE_VERDICT_H
#define KIT_MAKE_VERDICT_H

#include <stdint.h>

const char* make_verdict(const char* name, int32_t mode);

#endif
