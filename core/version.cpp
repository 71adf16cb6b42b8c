#include "core/version.h"

#ifndef MORVIK_GIT_HASH
#define MORVIK_GIT_HASH "unknown"
#endif
#ifndef MORVIK_GIT_BRANCH
#define MORVIK_GIT_BRANCH "unknown"
#endif
#ifndef MORVIK_BUILD_DATE
#define MORVIK_BUILD_DATE "unknown"
#endif
#ifndef MORVIK_VERSION_LABEL
#define MORVIK_VERSION_LABEL "dev (RAM)"
#endif
#ifndef MORVIK_HW_TARGET
#define MORVIK_HW_TARGET 7
#endif
#ifndef MORVIK_GIT_ORIGIN
#define MORVIK_GIT_ORIGIN ""
#endif

namespace {
constexpr Version kVersion = {
    .magic = VERSION_MAGIC,
    .major = 1,
    .minor = 1,
    .git_hash = MORVIK_GIT_HASH,
    .git_branch = MORVIK_GIT_BRANCH,
    .build_date = MORVIK_BUILD_DATE,
    .version = MORVIK_VERSION_LABEL,
    .target = MORVIK_HW_TARGET,
    .build_is_dirty = false,
    .firmware_origin = "Official",
    .git_origin = MORVIK_GIT_ORIGIN,
};
} // namespace

extern "C" {

const Version* version_get(void) {
    return &kVersion;
}

const char* version_get_githash(const Version* v) {
    return v ? v->git_hash : MORVIK_GIT_HASH;
}
const char* version_get_gitbranch(const Version* v) {
    return v ? v->git_branch : MORVIK_GIT_BRANCH;
}
const char* version_get_gitbranchnum(const Version*) {
    return "0";
}
const char* version_get_builddate(const Version* v) {
    return v ? v->build_date : MORVIK_BUILD_DATE;
}
const char* version_get_version(const Version* v) {
    return v ? v->version : MORVIK_VERSION_LABEL;
}
uint8_t version_get_target(const Version* v) {
    return v ? v->target : MORVIK_HW_TARGET;
}
bool version_get_dirty_flag(const Version* v) {
    return v ? v->build_is_dirty : false;
}
}
