/*
 * Points cJSON at the runtime heap; it copies the hooks, so a local struct suffices.
 */
#include "toolbox/json_heap.h"

#include <cjson/cJSON.h>

#include "core/heap.h"

extern "C" void cjson_use_runtime_heap(void) {
    cJSON_Hooks hooks = {pvPortMalloc, vPortFree};
    cJSON_InitHooks(&hooks);
}
