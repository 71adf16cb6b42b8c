#include "fat_host_disk.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

PARTITION VolToPart[FF_VOLUMES] = {{0, 1}, {0, 2}};

namespace fathost {
namespace {
Drive g_drives[kDrives];
DWORD g_fixed_time = 0;
} // namespace

Drive& drive(BYTE pdrv) {
    return g_drives[pdrv % kDrives];
}

void attach_memory(BYTE pdrv, std::vector<uint8_t>* image, uint16_t sector_size) {
    detach(pdrv);
    Drive& d = drive(pdrv);
    d.present = true;
    d.mem = image;
    d.sector_size = sector_size;
    d.sectors = image->size() / sector_size;
}

bool attach_file(BYTE pdrv, const std::string& path, bool read_only, std::string* error) {
    detach(pdrv);
    int fd = ::open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        if (error) {
            *error = path + ": " + std::strerror(errno);
        }
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        if (error) {
            *error = path + ": " + std::strerror(errno);
        }
        return false;
    }
    Drive& d = drive(pdrv);
    d.present = true;
    d.fd = fd;
    d.sector_size = 512;
    d.sectors = uint64_t(st.st_size) / 512;
    d.read_only = read_only;
    return true;
}

void detach(BYTE pdrv) {
    Drive& d = drive(pdrv);
    if (d.fd >= 0) {
        if (!d.read_only) {
            ::fdatasync(d.fd);
        }
        ::close(d.fd);
    }
    d = Drive{};
}

void set_fixed_time(DWORD stamp) {
    g_fixed_time = stamp;
}

} // namespace fathost

using fathost::Drive;
using fathost::drive;

extern "C" {

DWORD get_fattime(void) {
    if (fathost::g_fixed_time) {
        return fathost::g_fixed_time;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    int year = tm.tm_year + 1900;
    if (year < 1980) {
        year = 1980;
    }
    return DWORD(year - 1980) << 25 | DWORD(tm.tm_mon + 1) << 21 | DWORD(tm.tm_mday) << 16 |
           DWORD(tm.tm_hour) << 11 | DWORD(tm.tm_min) << 5 | DWORD(tm.tm_sec / 2);
}

DSTATUS disk_initialize(BYTE pdrv) {
    return disk_status(pdrv);
}

DSTATUS disk_status(BYTE pdrv) {
    if (pdrv >= fathost::kDrives || !drive(pdrv).present) {
        return STA_NOINIT | STA_NODISK;
    }
    return drive(pdrv).read_only ? STA_PROTECT : 0;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    if (pdrv >= fathost::kDrives || !drive(pdrv).present) {
        return RES_NOTRDY;
    }
    Drive& d = drive(pdrv);
    if (sector >= d.sectors || count > d.sectors - sector) {
        return RES_PARERR;
    }
    ++d.reads;
    size_t bytes = size_t(count) * d.sector_size;
    uint64_t off = sector * d.sector_size;
    if (d.mem) {
        std::memcpy(buff, d.mem->data() + off, bytes);
        return RES_OK;
    }
    while (bytes) {
        ssize_t n = ::pread(d.fd, buff, bytes, off_t(off));
        if (n <= 0) {
            return RES_ERROR;
        }
        buff += n;
        off += uint64_t(n);
        bytes -= size_t(n);
    }
    return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    if (pdrv >= fathost::kDrives || !drive(pdrv).present) {
        return RES_NOTRDY;
    }
    Drive& d = drive(pdrv);
    if (d.read_only) {
        return RES_WRPRT;
    }
    if (sector >= d.sectors || count > d.sectors - sector) {
        return RES_PARERR;
    }
    if (d.fail_writes_after >= 0 && int64_t(d.writes) >= d.fail_writes_after) {
        return RES_ERROR;
    }
    ++d.writes;
    size_t bytes = size_t(count) * d.sector_size;
    uint64_t off = sector * d.sector_size;
    if (d.mem) {
        std::memcpy(d.mem->data() + off, buff, bytes);
        return RES_OK;
    }
    // All zeros on whole 4 KiB blocks of a file: punch a hole, so that images stay sparse.
    if (off % 4096 == 0 && bytes % 4096 == 0) {
        bool zero = true;
        for (size_t i = 0; i < bytes && zero; ++i) {
            zero = buff[i] == 0;
        }
        if (zero && ::fallocate(d.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off),
                                off_t(bytes)) == 0) {
            return RES_OK;
        }
    }
    while (bytes) {
        ssize_t n = ::pwrite(d.fd, buff, bytes, off_t(off));
        if (n <= 0) {
            return RES_ERROR;
        }
        buff += n;
        off += uint64_t(n);
        bytes -= size_t(n);
    }
    return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    if (pdrv >= fathost::kDrives || !drive(pdrv).present) {
        return RES_NOTRDY;
    }
    Drive& d = drive(pdrv);
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK; // file drives are flushed when detached
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t*>(buff) = d.sectors;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *static_cast<WORD*>(buff) = d.sector_size;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD*>(buff) = d.block_size;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

} // extern "C"
