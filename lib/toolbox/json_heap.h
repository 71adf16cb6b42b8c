// cJSON on the runtime heap: call once before the first parse or print (the update engine's
// readers do at start-up). Without it cJSON would use the C library's allocator, which on the
// board is the host's.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void cjson_use_runtime_heap(void);

#ifdef __cplusplus
}
#endif
