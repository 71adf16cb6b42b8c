// The font registry: fonts by file path for everyone who draws text. The device's three
// built-in fonts answer their paths from memory; every other path is loaded from the card with
// the graphics library's binary font loader and kept in a small cache with a reference count
// per font. Safe from any thread.
#pragma once

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FONT_REGISTRY "font_registry"

typedef struct FontRegistry FontRegistry;

// Never null: a built-in font, a cached font (one more reference), a newly loaded one (its
// first reference), or the default font when the file cannot be loaded (tried again next time).
const lv_font_t* font_registry_load_font(FontRegistry* registry, const char* font_path);
// Gives back one reference; built-in fonts may be given back any number of times.
void font_registry_unload_font(FontRegistry* registry, const lv_font_t* font);

// The start-up hook: makes the registry and publishes it as "font_registry".
int32_t font_registry_startup(void* arg);

#ifdef __cplusplus
}
#endif
