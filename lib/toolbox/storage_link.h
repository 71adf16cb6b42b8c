// The storage calls of the toolbox: the file streams, the tar archive and crc32_calc_file reach
// the card through the storage service's API only, and this is the one header of the toolbox
// that names it. Host tests play that API over files in memory (tests/toolbox).
#pragma once

#include "applications/services/storage/storage.h"
