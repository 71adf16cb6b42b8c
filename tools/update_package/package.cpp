/*
 * Turns the input files into a list of card paths with their bytes, then stores that list in a
 * host folder or on a card image. build reads and checks the inputs, packs the resource tree into
 * a tar archive behind a manifest of its hashes, and adds the DfuSe file and the small text files.
 * Both writers take the finished list and rely on its paths starting with "/ext/". Failures travel
 * as a false result with a message in error, and the first one ends the work.
 */
#include "package.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <zlib.h>

#include "dfuse_writer.h"
#include "fat_host_disk.h"
#include "md5.h"

namespace fs = std::filesystem;

namespace package {

namespace {

// Lowest load address accepted, and the base from which check_firmware computes the flash end.
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kPage = 8192;

// what names the input in the messages. An empty file counts as read and gives an empty out;
// check_firmware is what refuses an empty firmware.
bool read_file(const std::string& path, const char* what, std::vector<uint8_t>& out,
               std::string& error) {
    if (path.empty()) {
        error = std::string("no ") + what + " given";
        return false;
    }
    std::error_code ec;
    // The error_code form returns false instead of throwing, so a missing path and a folder both
    // get this message.
    if (!fs::is_regular_file(path, ec)) {
        error = std::string(what) + " \"" + path + "\" is not a file that exists";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Catches a file that exists but could not be opened.
    if (!in.good() && !in.eof()) {
        error = std::string("cannot read ") + what + " \"" + path + "\"";
        return false;
    }
    return true;
}

std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

uint32_t crc32_of(const std::vector<uint8_t>& bytes) {
    return uint32_t(::crc32(0, bytes.data(), uInt(bytes.size())));
}

// Writes width - 1 digits, filled from the right and padded with zeros, and leaves the field's
// last byte alone: 0644 in a width of 8 becomes "0000644". A width of 12 holds 11 digits, enough
// for sizes below 8 GiB.
void octal(uint8_t* field, size_t width, uint64_t value) {
    std::string digits(width - 1, '0');
    for (size_t i = width - 1; i-- > 0 && value != 0; value >>= 3) {
        digits[i] = char('0' + (value & 7));
    }
    std::copy(digits.begin(), digits.end(), field);
}

// One ustar header; names longer than 100 bytes are split into prefix and name.
bool tar_header(const std::string& name, uint64_t size, bool folder, std::vector<uint8_t>& tar,
                std::string& error) {
    // Zeroed first, because the bytes left unwritten serve as terminators of the text and number
    // fields.
    uint8_t h[512] = {};
    std::string base = name;
    std::string prefix;
    if (base.size() > 100) {
        // The search starts before the last character, so the slash that ends a folder name is not
        // chosen as the split. An 80-byte folder path, a slash and a 40-byte file name make 121
        // bytes, split into a prefix of 80 and a name of 40; the slash between them is not stored.
        const size_t slash = name.rfind('/', name.size() - 2);
        if (slash == std::string::npos || slash > 155 || name.size() - slash - 1 > 100) {
            error = "resource path \"" + name + "\" is too long for the archive";
            return false;
        }
        prefix = name.substr(0, slash);
        base = name.substr(slash + 1);
    }
    std::copy(base.begin(), base.end(), h);
    octal(h + 100, 8, folder ? 0755 : 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, 0);
    h[156] = folder ? '5' : '0';
    // Six bytes, so the terminating zero is copied as part of the magic.
    std::copy_n("ustar", 6, h + 257);
    h[263] = '0';
    h[264] = '0';
    std::copy(prefix.begin(), prefix.end(), h + 345);
    // The checksum is defined with its own field read as eight spaces, so they must be in place
    // before the sum and the digits written after it. The sum is at most 512 * 255 = 130560, which
    // fits six octal digits.
    std::fill(h + 148, h + 156, ' ');
    uint32_t sum = 0;
    for (uint8_t b : h) {
        sum += b;
    }
    octal(h + 148, 7, sum);
    h[155] = ' ';
    tar.insert(tar.end(), h, h + 512);
    return true;
}

// Rounds the whole archive up to 512 bytes, which pads just this file because the header before it
// ended on a block boundary. 513 bytes of data take 1024; empty data adds nothing.
void tar_data(const std::vector<uint8_t>& data, std::vector<uint8_t>& tar) {
    tar.insert(tar.end(), data.begin(), data.end());
    tar.resize((tar.size() + 511) / 512 * 512, 0);
}

// The resource manifest: version, timestamp, then a line per folder and file of the tree.
std::vector<uint8_t> resource_manifest(const std::string& root, const std::string& timestamp) {
    std::string text = "V:0\nT:" + timestamp + "\n";
    std::vector<fs::path> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        entries.push_back(e.path());
    }
    // Directory iteration has no fixed order; sorting makes the text repeatable and puts a folder
    // ahead of its contents.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) {
        const std::string rel = fs::relative(p, root).generic_string();
        if (fs::is_directory(p)) {
            text += "D:" + rel + "\n";
        } else {
            std::vector<uint8_t> data;
            std::string ignored;
            // A failure is dropped here because tar_tree reads the same files next and reports it,
            // and build then discards this manifest.
            read_file(p.string(), "resource", data, ignored);
            // A file a/b.txt holding "abc" gives "F:900150983cd24fb0d6963f7d28e17f72:3:a/b.txt".
            text += "F:" + md5::hex(data) + ":" + std::to_string(data.size()) + ":" + rel + "\n";
        }
    }
    return bytes_of(text);
}

// Computes in 64 bits so that neither the flash end nor the firmware end wraps. With 2048 KiB the
// end is 0x08200000, exclusive: a load address of 0x081FE000 leaves room for exactly 8192 bytes.
bool check_firmware(const Inputs& in, size_t size, std::string& error) {
    const uint64_t end = uint64_t(kFlashBase) + uint64_t(in.flash_kib) * 1024;
    char text[160];
    if (in.address < kFlashBase || in.address >= end) {
        snprintf(text, sizeof text, "load address 0x%08X is outside the flash (0x%08X - 0x%08llX)",
                 in.address, kFlashBase, static_cast<unsigned long long>(end));
    } else if (in.address % kPage != 0) {
        snprintf(text, sizeof text, "load address 0x%08X is not on an 8 KiB page boundary",
                 in.address);
    } else if (size == 0) {
        snprintf(text, sizeof text, "the firmware is empty");
    } else if (in.address + uint64_t(size) > end) {
        snprintf(text, sizeof text,
                 "the firmware (%zu bytes from 0x%08X) does not fit the flash, which ends at "
                 "0x%08llX",
                 size, in.address, static_cast<unsigned long long>(end));
    } else {
        return true;
    }
    error = text;
    return false;
}

} // namespace

// Starts from an empty tar; after a failure it may hold part of an archive, so callers should use
// it on success alone.
bool tar_tree(const std::string& root, const std::vector<File>& extra, std::vector<uint8_t>& tar,
              std::string& error) {
    tar.clear();
    for (const File& f : extra) {
        if (!tar_header(f.path, f.bytes.size(), false, tar, error)) {
            return false;
        }
        tar_data(f.bytes, tar);
    }
    std::vector<fs::path> folders;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        (e.is_directory() ? folders : files).push_back(e.path());
    }
    // Sorted by path, a parent folder comes before its children, and with folders written ahead of
    // files an unpacker meets a file's folder first.
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    for (const fs::path& p : folders) {
        // The trailing slash marks a folder entry. The root itself gets no entry, as the iterator
        // does not return it.
        if (!tar_header(fs::relative(p, root).generic_string() + "/", 0, true, tar, error)) {
            return false;
        }
    }
    for (const fs::path& p : files) {
        std::vector<uint8_t> data;
        if (!read_file(p.string(), "resource", data, error) ||
            !tar_header(fs::relative(p, root).generic_string(), data.size(), false, tar, error)) {
            return false;
        }
        tar_data(data, tar);
    }
    // Two zero blocks of 512 bytes mark the end of a tar archive.
    tar.resize(tar.size() + 1024, 0);
    return true;
}

// Fills files at the very end, so a false result leaves the caller's list unchanged.
bool build(const Inputs& in, std::vector<File>& files, std::string& error) {
    std::vector<uint8_t> firmware, fw, radio, stage;
    if (!read_file(in.firmware, "firmware", firmware, error) ||
        !read_file(in.sil_fw, "co-processor firmware", fw, error) ||
        !read_file(in.sil_radio_fw, "co-processor radio stack", radio, error) ||
        !read_file(in.stage, "updater stage", stage, error) ||
        !check_firmware(in, firmware.size(), error)) {
        return false;
    }
    std::error_code ec;
    // Has to come before the tree is walked: the directory iterators used there throw on a folder
    // that does not exist.
    if (in.resources.empty() || !fs::is_directory(in.resources, ec)) {
        error = "resources folder \"" + in.resources + "\" is not a folder that exists";
        return false;
    }
    if (in.target > 255) {
        error = "target " + std::to_string(in.target) + " is not a number from 0 to 255";
        return false;
    }
    // The name becomes a path component and is placed unescaped between quotes in the JSON
    // manifest, hence no slashes, backslashes or quotes; "." and ".." would lead to a different
    // folder.
    if (in.name.empty() || in.name.find_first_of("/\\\"") != std::string::npos || in.name == "." ||
        in.name == "..") {
        error = "package name \"" + in.name + "\" is not a plain folder name";
        return false;
    }
    std::vector<uint8_t> tar;
    // The manifest is made before the archive and passed as an extra file, so it is the first
    // entry and does not list itself.
    if (!tar_tree(in.resources, {{"Manifest", resource_manifest(in.resources, in.timestamp)}}, tar,
                  error)) {
        return false;
    }
    const std::string folder = "/ext/update/" + in.name;
    // The file names in this text must match those in the list below. The CRC is over the same
    // stage bytes that go out as updater.bin.
    const std::string manifest =
        "{\n\t\"version\": 1,\n\t\"target\": " + std::to_string(in.target) +
        ",\n\t\"update_name\": \"" + in.name +
        "\",\n\t\"updater_stage\": \"updater.bin\",\n\t\"updater_stage_crc32\": " +
        std::to_string(crc32_of(stage)) +
        ",\n\t\"updater_dfu\": \"firmware.dfu\",\n\t\"updater_sil_fw\": \"sil_fw.rps\","
        "\n\t\"updater_sil_radio_fw\": \"sil_radio_fw.rps\",\n\t\"updater_resources\": "
        "\"resources.tar\",\n\t\"security_flags\": 0\n}\n";
    // The writers keep this order and stop at the first failure, so the pointer and session files,
    // placed last, are not written by a run that failed on the package itself.
    files = {
        {folder + "/firmware.dfu", dfuse::file({{"Internal Flash", {{in.address, firmware}}}})},
        {folder + "/sil_fw.rps", fw},
        {folder + "/sil_radio_fw.rps", radio},
        {folder + "/updater.bin", stage},
        {folder + "/resources.tar", tar},
        {folder + "/update.json", bytes_of(manifest)},
        {"/ext/.sys_update.txt", bytes_of(folder + "/update.json")},
        {"/ext/.update_session.json",
         bytes_of(
             "{\n\t\"do_update_u5_firmware\":\ttrue,\n\t\"do_update_917_firmware\":\ttrue,"
             "\n\t\"do_update_917_radio_stack\":\ttrue,\n\t\"do_update_resources\":\ttrue\n}")},
    };
    return true;
}

bool write_folder(const std::string& folder, const std::vector<File>& files, std::string& error) {
    for (const File& f : files) {
        // Drops "/ext/" with its last slash: "/ext/update/f7-1/update.json" becomes
        // "update/f7-1/update.json". A leading slash left in place would make the path absolute
        // and replace folder in the join.
        const fs::path path = fs::path(folder) / f.path.substr(5);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
        // An existing folder does not set ec, so repeated runs into one folder work.
        if (ec || !out) {
            error = "cannot write " + path.string();
            return false;
        }
    }
    return true;
}

// Once the image is attached, success and failure both run through to the unmount and detach at
// the end; ok makes the later steps skip.
bool write_card(const std::string& image, const std::vector<File>& files, std::string& error) {
    if (!fathost::attach_file(0, image, false, &error)) {
        return false;
    }
    FATFS fatfs{};
    // The last argument mounts at once, so a missing file system shows here and not at the first
    // file.
    bool ok = f_mount(&fatfs, "1:", 1) == FR_OK;
    if (!ok) {
        error = image + ": no /ext partition that can be mounted (make it with morvik-card create)";
    }
    for (size_t i = 0; ok && i < files.size(); ++i) {
        // Keeps the slash, giving "1:/update/f7-1/updater.bin". The search from index 3 skips the
        // root slash at index 2, so the folders made are "1:/update" and "1:/update/f7-1"; a file
        // directly under /ext needs none.
        const std::string path = "1:" + files[i].path.substr(4);
        for (size_t slash = path.find('/', 3); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const FRESULT r = f_mkdir(path.substr(0, slash).c_str());
            // FR_EXIST is the normal answer from the second file on, since the package files share
            // a folder.
            ok = ok && (r == FR_OK || r == FR_EXIST);
        }
        FIL fil;
        UINT written = 0;
        ok = ok && f_open(&fil, path.c_str(), FA_WRITE | FA_CREATE_ALWAYS) == FR_OK;
        if (ok) {
            // On a full volume f_write returns FR_OK with a smaller count, so the count is
            // compared as well.
            ok = f_write(&fil, files[i].bytes.data(), UINT(files[i].bytes.size()), &written) ==
                     FR_OK &&
                 written == files[i].bytes.size();
            // f_close stands first so that it runs after a failed write too; it also flushes
            // cached data, so its result counts.
            ok = f_close(&fil) == FR_OK && ok;
        }
        if (!ok) {
            error = image + ": cannot write " + files[i].path + " (card full or damaged?)";
        }
    }
    // Unmounted while the drive is still attached, then the image is released.
    f_mount(nullptr, "1:", 0);
    fathost::detach(0);
    return ok;
}

} // namespace package
