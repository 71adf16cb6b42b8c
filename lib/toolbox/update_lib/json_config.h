// A small accessor for a JSON object kept in a file: booleans read with defaults and written,
// the file rewritten once, when the accessor is freed, if anything changed.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1,
    JsonConfigStatusError = 2,
} JsonConfigStatus;

typedef struct JsonConfig JsonConfig;

JsonConfig* json_config_alloc(void);
// Creates the file when absent; an empty or unparsable file gives an empty object (Missing).
JsonConfigStatus json_config_open(JsonConfig* config, const char* file_path);
// Without a boolean under `key`, stores `*val_default` there and in `*val` when one is given.
JsonConfigStatus json_config_read_bool(JsonConfig* config, const char* key, bool* val,
                                       const bool* val_default);
JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool val);
// Writes the object back when it changed, then frees everything.
JsonConfigStatus json_config_free(JsonConfig* config);

#ifdef __cplusplus
}
#endif
