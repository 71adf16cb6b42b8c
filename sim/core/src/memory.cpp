/*
 * Places device memory in the host process at the device's own addresses, so the image can use
 * those addresses as plain pointers. A region made by map has two views of the same pages: the
 * image's, which may be read-only, and a writable one for the models. adopt registers memory that
 * already exists at its address. Regions live in separately allocated mappings, so pointers to
 * them stay valid until the Memory is destroyed.
 */
#include "sim/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

size_t page_size() {
    return size_t(sysconf(_SC_PAGESIZE));
}

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace

Memory::~Memory() {
    for (Mapping* m : mappings_) {
        // adopt sets no views and no descriptor, so for its regions only the bookkeeping is freed.
        if (m->pages) {
            munmap(m->pages, m->page_bytes);
        }
        if (m->alias_pages) {
            munmap(m->alias_pages, m->page_bytes);
        }
        if (m->fd >= 0) {
            close(m->fd);
        }
        delete m;
    }
}

Memory::Region& Memory::map(std::string name, uint32_t base, uint32_t size, bool image_writable,
                            uint8_t fill) {
    const size_t page = page_size();
    // Mappings cover whole pages. With 4 KiB pages, base 0x08000100 and size 0x1000 give first
    // 0x08000000, end 0x08002000 and 0x2000 bytes.
    const uintptr_t first = base & ~(page - 1);
    const uintptr_t end = (uintptr_t(base) + size + page - 1) & ~(page - 1);
    auto* m = new Mapping;
    m->page_bytes = end - first;
    // Backed by a descriptor, because both views have to map the same pages.
    m->fd = memfd_create(name.c_str(), MFD_CLOEXEC);
    if (m->fd < 0 || ftruncate(m->fd, off_t(m->page_bytes)) != 0) {
        delete m;
        throw std::runtime_error("cannot create memory for " + name + ": " + strerror(errno));
    }
    const int protection = image_writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* at = mmap(reinterpret_cast<void*>(first), m->page_bytes, protection,
                    MAP_SHARED | MAP_FIXED_NOREPLACE, m->fd, 0);
    // MAP_FIXED_NOREPLACE fails where something is already mapped. A kernel that does not know the
    // flag takes the address as a hint, so the result is compared as well.
    if (at == MAP_FAILED || at != reinterpret_cast<void*>(first)) {
        const std::string why = at == MAP_FAILED ? strerror(errno) : "placed elsewhere";
        close(m->fd);
        delete m;
        throw std::runtime_error("cannot map " + name + " at " + hex(base) + ": " + why);
    }
    m->pages = static_cast<uint8_t*>(at);
    // The models write through a view of their own, which stays writable whatever the
    // image's view allows.
    void* alias = mmap(nullptr, m->page_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd, 0);
    if (alias == MAP_FAILED) {
        throw std::runtime_error("cannot map a writable view of " + name);
    }
    m->alias_pages = static_cast<uint8_t*>(alias);
    // The base need not be page-aligned; both views are shifted by the same amount.
    const size_t offset = base - first;
    m->region = Region{std::move(name),         base, size, image_writable, m->pages + offset,
                       m->alias_pages + offset, fill};
    // Filled through the models' view, since the image's may be read-only.
    memset(m->region.writable, fill, size);
    mappings_.push_back(m);
    return m->region;
}

Memory::Region& Memory::adopt(std::string name, uint32_t base, uint32_t size) {
    auto* m = new Mapping;
    // The caller must already have memory at this host address and keep it there. Image and models
    // share the one pointer, and the contents are left as they are.
    auto* host = reinterpret_cast<uint8_t*>(uintptr_t(base));
    m->region = Region{std::move(name), base, size, true, host, host, 0};
    mappings_.push_back(m);
    return m->region;
}

void Memory::set_image_writable(Region& region, bool writable) {
    for (Mapping* m : mappings_) {
        if (&m->region == &region && region.image_writable != writable) {
            // Only the image's view changes, over its whole pages; the models can write either
            // way.
            if (mprotect(m->pages, m->page_bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ) !=
                0) {
                throw std::runtime_error("cannot protect " + region.name + ": " + strerror(errno));
            }
            region.image_writable = writable;
        }
    }
}

Memory::Region* Memory::find(const std::string& name) {
    for (Mapping* m : mappings_) {
        if (m->region.name == name) {
            return &m->region;
        }
    }
    return nullptr;
}

Memory::Region* Memory::find(uint32_t address) {
    for (Mapping* m : mappings_) {
        // Subtracting avoids base + size, which would wrap to 0 for a region ending at the top of
        // the address space.
        if (address >= m->region.base && address - m->region.base < m->region.size) {
            return &m->region;
        }
    }
    return nullptr;
}

const std::vector<Memory::Region*> Memory::regions() const {
    std::vector<Region*> all;
    for (Mapping* m : mappings_) {
        all.push_back(&m->region);
    }
    return all;
}

std::span<uint8_t> Memory::bytes(const std::string& name) {
    Region* region = find(name);
    if (!region) {
        throw std::logic_error("no memory region " + name);
    }
    return {region->writable, region->size};
}

} // namespace sim
