/*
 * Has glibc's malloc_trim hand free heap memory back, keeping no padding.
 */
#include "common/free_memory.h"

#include <malloc.h>

void return_free_memory() { malloc_trim(0); }
