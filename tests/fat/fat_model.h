// A model of a directory tree kept in memory, a random operation generator that drives the
// library and the model side by side, and tree comparisons against the library and against a
// folder on the host (an image extracted or mounted by a peer program).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fat_test_util.h"

namespace fattest {

struct Node {
    std::string name; // as created (case kept)
    bool dir = false;
    std::vector<uint8_t> data;
    std::map<std::string, std::unique_ptr<Node>> kids; // key: folded name
};

// Case folding of the names the generator makes: ASCII letters; the other characters it uses
// are either caseless or only ever used in one case.
inline std::string fold(const std::string& s) {
    std::string k = s;
    for (auto& c : k) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 32);
        }
    }
    return k;
}

inline size_t utf16_units(const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        n += len == 4 ? 2 : 1;
        i += size_t(len);
    }
    return n;
}

class ModelRun {
  public:
    ModelRun(std::string drive, uint32_t seed, uint64_t data_budget, bool fixed_root)
        : drive_(std::move(drive)), rng_(seed), budget_(data_budget), fixed_root_(fixed_root) {
        root_.dir = true;
    }

    Node& root() { return root_; }

    // One random operation; its result must be what the model expects.
    void step() {
        std::vector<std::pair<std::string, Node*>> dirs;
        std::vector<std::pair<std::string, Node*>> files;
        collect("", &root_, &dirs, &files, 0);
        int op = int(rng_() % 100);
        // Near a full volume (cluster slack, folders) only shrinking operations run.
        DWORD nfree = 0;
        FATFS* fs = nullptr;
        if (f_getfree(drive_.c_str(), &nfree, &fs) == FR_OK) {
            uint64_t cb = uint64_t(fs->csize) * (fs->ssize ? fs->ssize : 512);
            tight_ = uint64_t(nfree) * cb < 200000 + 160 * cb;
        }
        if (tight_ && !files.empty()) {
            if (op % 2) {
                remove_file(files);
            } else {
                truncate(files);
            }
            return;
        }
        if (op < 22 || files.empty()) {
            create(dirs);
        } else if (op < 50) {
            write_at(files);
        } else if (op < 58) {
            truncate(files);
        } else if (op < 66) {
            rename(dirs, files);
        } else if (op < 74) {
            remove_file(files);
        } else if (op < 86) {
            make_dir(dirs);
        } else if (op < 92) {
            remove_dir(dirs);
        } else {
            many_in_one(dirs);
        }
    }

    // The library's view of the whole tree equals the model.
    void check_tree() { check_dir(drive_ + "/", &root_); }

    uint64_t used() const { return used_; }

  private:
    static constexpr int kMaxDepth = 9;
    // Longest path made, in bytes: mtools (which extracts the tree for the check) fails on longer.
    static constexpr size_t kMaxPath = 900;

    // Longest path below a node, relative to it.
    static size_t deepest(const Node* n) {
        size_t best = 0;
        for (const auto& [k, c] : n->kids) {
            best = std::max(best, 1 + c->name.size() + (c->dir ? deepest(c.get()) : 0));
        }
        return best;
    }

    void collect(const std::string& path, Node* n, std::vector<std::pair<std::string, Node*>>* dirs,
                 std::vector<std::pair<std::string, Node*>>* files, int depth) {
        dirs->push_back({path, n});
        for (auto& [k, c] : n->kids) {
            std::string p = path + "/" + c->name;
            if (c->dir) {
                if (depth < kMaxDepth) {
                    collect(p, c.get(), dirs, files, depth + 1);
                }
            } else {
                files->push_back({p, c.get()});
            }
        }
    }

    std::string random_name() {
        static const char* const pieces[] = {"a",
                                             "B",
                                             "file",
                                             "Data",
                                             "x1",
                                             "report",
                                             "IMG_",
                                             "long name with spaces",
                                             "ä",
                                             "ö",
                                             "é",
                                             "ñ",
                                             "ж",
                                             "λ",
                                             "日本",
                                             "€",
                                             "\xF0\x9F\x98\x80",
                                             "-",
                                             "_",
                                             "0",
                                             "42",
                                             "~",
                                             "(",
                                             ")",
                                             "'",
                                             "+",
                                             ",",
                                             ";",
                                             "=",
                                             "[",
                                             "]",
                                             "."};
        std::string s;
        int kind = int(rng_() % 10);
        size_t target = kind < 3 ? 1 + rng_() % 8 : kind < 9 ? 1 + rng_() % 40 : 200 + rng_() % 56;
        while (utf16_units(s) < target) {
            s += pieces[rng_() % (sizeof(pieces) / sizeof(pieces[0]))];
        }
        while (utf16_units(s) > 251 || s.size() > 251) {
            s.pop_back();
            while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) {
                s.pop_back();
            }
            if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) {
                s.pop_back();
            }
        }
        // No leading or trailing dots and spaces (those are dropped by the file system).
        while (!s.empty() && (s.back() == '.' || s.back() == ' ')) {
            s.pop_back();
        }
        while (!s.empty() && (s.front() == '.' || s.front() == ' ')) {
            s.erase(s.begin());
        }
        if (s.empty()) {
            s = "n";
        }
        if (rng_() % 3 == 0) {
            s += rng_() % 2 ? ".txt" : ".BIN";
        }
        return s;
    }

    bool room_in(Node* dir) const {
        return !(fixed_root_ && dir == &root_ && dir->kids.size() >= 12);
    }

    std::string full(const std::string& p) const { return drive_ + (p.empty() ? "/" : p); }

    void create(std::vector<std::pair<std::string, Node*>>& dirs) {
        auto& [dp, dn] = dirs[rng_() % dirs.size()];
        if (!room_in(dn)) {
            return;
        }
        std::string nm = random_name();
        std::string path = dp + "/" + nm;
        if (path.size() > kMaxPath) {
            return;
        }
        size_t n = size_t(rng_() % 3 == 0 ? rng_() % 70000 : rng_() % 3000);
        if (used_ + n > budget_) {
            n = 0;
        }
        auto data = random_bytes(rng_, n);
        FRESULT want =
            dn->kids.count(fold(nm)) ? (dn->kids[fold(nm)]->dir ? FR_DENIED : FR_OK) : FR_OK;
        FRESULT r = put(full(path), data);
        ASSERT_EQ(r, want) << "create " << path;
        if (r == FR_OK) {
            auto& slot = dn->kids[fold(nm)];
            if (slot) {
                used_ -= slot->data.size();
            } else {
                slot = std::make_unique<Node>();
                slot->name = nm;
            }
            slot->data = data;
            used_ += n;
        }
    }

    void write_at(std::vector<std::pair<std::string, Node*>>& files) {
        auto& [p, fn] = files[rng_() % files.size()];
        size_t size = fn->data.size();
        size_t ofs = size_t(rng_() % (size + 20000));
        size_t n = size_t(rng_() % 20000);
        size_t end = std::max(size, ofs + n);
        if (used_ + (end - size) > budget_) {
            return;
        }
        FIL f;
        ASSERT_EQ(f_open(&f, full(p).c_str(), FA_READ | FA_WRITE), FR_OK) << p;
        ASSERT_EQ(f_lseek(&f, ofs), FR_OK);
        auto data = random_bytes(rng_, n);
        UINT bw;
        ASSERT_EQ(f_write(&f, data.data(), UINT(n), &bw), FR_OK);
        ASSERT_EQ(bw, n);
        ASSERT_EQ(f_close(&f), FR_OK);
        used_ += end - size;
        fn->data.resize(end, 0);
        std::copy(data.begin(), data.end(), fn->data.begin() + long(ofs));
    }

    void truncate(std::vector<std::pair<std::string, Node*>>& files) {
        auto& [p, fn] = files[rng_() % files.size()];
        size_t at = fn->data.empty() ? 0 : size_t(rng_() % (fn->data.size() + 1));
        FIL f;
        ASSERT_EQ(f_open(&f, full(p).c_str(), FA_WRITE), FR_OK) << p;
        ASSERT_EQ(f_lseek(&f, at), FR_OK);
        ASSERT_EQ(f_truncate(&f), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        used_ -= fn->data.size() - at;
        fn->data.resize(at);
    }

    Node* parent_of(const std::string& path, std::string* leaf) {
        Node* n = &root_;
        size_t pos = 1;
        for (;;) {
            size_t slash = path.find('/', pos);
            if (slash == std::string::npos) {
                *leaf = path.substr(pos);
                return n;
            }
            n = n->kids[fold(path.substr(pos, slash - pos))].get();
            pos = slash + 1;
        }
    }

    static bool inside(const std::string& path, const std::string& dir) {
        std::string a = fold(path) + "/";
        std::string b = fold(dir) + "/";
        return a.compare(0, b.size(), b) == 0;
    }

    void rename(std::vector<std::pair<std::string, Node*>>& dirs,
                std::vector<std::pair<std::string, Node*>>& files) {
        bool move_dir = rng_() % 4 == 0 && dirs.size() > 1;
        std::string from = move_dir ? dirs[1 + rng_() % (dirs.size() - 1)].first
                                    : files[rng_() % files.size()].first;
        auto& [tp, tn] = dirs[rng_() % dirs.size()];
        std::string nm = rng_() % 4 == 0 ? from.substr(from.rfind('/') + 1) : random_name();
        if (rng_() % 5 == 0) {
            // Same place, other letter case.
            nm = from.substr(from.rfind('/') + 1);
            for (auto& c : nm) {
                if (c >= 'a' && c <= 'z') {
                    c = char(c - 32);
                } else if (c >= 'A' && c <= 'Z') {
                    c = char(c + 32);
                }
            }
        }
        std::string to = tp + "/" + nm;
        std::string leaf;
        Node* fp = parent_of(from, &leaf);
        std::unique_ptr<Node>& src = fp->kids[fold(leaf)];
        if (to.size() + deepest(src.get()) > kMaxPath) {
            return;
        }
        FRESULT want;
        if (move_dir && inside(tp, from)) {
            want = FR_INVALID_NAME;
        } else if (tn->kids.count(fold(nm)) && tn->kids[fold(nm)].get() != src.get()) {
            want = FR_EXIST;
        } else if (!room_in(tn) && tn != fp) {
            return;
        } else {
            want = FR_OK;
        }
        FRESULT r = f_rename(full(from).c_str(), full(to).c_str());
        ASSERT_EQ(r, want) << "rename " << from << " -> " << to;
        if (r == FR_OK) {
            std::unique_ptr<Node> moved = std::move(src);
            fp->kids.erase(fold(leaf));
            moved->name = nm;
            tn->kids[fold(nm)] = std::move(moved);
        }
    }

    void remove_file(std::vector<std::pair<std::string, Node*>>& files) {
        auto& [p, fn] = files[rng_() % files.size()];
        ASSERT_EQ(f_unlink(full(p).c_str()), FR_OK) << p;
        std::string leaf;
        Node* par = parent_of(p, &leaf);
        used_ -= fn->data.size();
        par->kids.erase(fold(leaf));
    }

    void make_dir(std::vector<std::pair<std::string, Node*>>& dirs) {
        // Deep paths: prefer deep folders.
        auto& [dp, dn] =
            dirs[rng_() % 2 ? dirs.size() - 1 - rng_() % std::min<size_t>(3, dirs.size())
                            : rng_() % dirs.size()];
        if (!room_in(dn)) {
            return;
        }
        std::string nm = random_name();
        std::string path = dp + "/" + nm;
        if (path.size() > kMaxPath) {
            return;
        }
        FRESULT want = dn->kids.count(fold(nm)) ? FR_EXIST : FR_OK;
        ASSERT_EQ(f_mkdir(full(path).c_str()), want) << "mkdir " << path;
        if (want == FR_OK) {
            auto node = std::make_unique<Node>();
            node->name = nm;
            node->dir = true;
            dn->kids[fold(nm)] = std::move(node);
        }
    }

    void remove_dir(std::vector<std::pair<std::string, Node*>>& dirs) {
        if (dirs.size() < 2) {
            return;
        }
        auto& [p, dn] = dirs[1 + rng_() % (dirs.size() - 1)];
        FRESULT want = dn->kids.empty() ? FR_OK : FR_DENIED;
        ASSERT_EQ(f_unlink(full(p).c_str()), want) << "rmdir " << p;
        if (want == FR_OK) {
            std::string leaf;
            Node* par = parent_of(p, &leaf);
            par->kids.erase(fold(leaf));
        }
    }

    // Many files in one folder.
    void many_in_one(std::vector<std::pair<std::string, Node*>>& dirs) {
        if (many_done_ >= 2) {
            return;
        }
        auto& [dp, dn] = dirs[dirs.size() > 1 ? 1 + rng_() % (dirs.size() - 1) : 0];
        if ((dn == &root_ && fixed_root_) || dp.size() + 40 > kMaxPath) {
            return;
        }
        ++many_done_;
        for (int i = 0; i < 150; ++i) {
            std::string nm = "many entries in one folder " + std::to_string(many_done_) + "-" +
                             std::to_string(i);
            if (dn->kids.count(fold(nm))) {
                continue;
            }
            std::vector<uint8_t> data(size_t(i % 7), uint8_t(i));
            ASSERT_EQ(put(full(dp + "/" + nm), data), FR_OK) << nm;
            auto node = std::make_unique<Node>();
            node->name = nm;
            node->data = data;
            used_ += data.size();
            dn->kids[fold(nm)] = std::move(node);
        }
    }

    void check_dir(const std::string& path, Node* n) {
        DIR d;
        ASSERT_EQ(f_opendir(&d, path.c_str()), FR_OK) << path;
        std::map<std::string, std::pair<bool, uint64_t>> seen;
        FILINFO fi;
        for (;;) {
            ASSERT_EQ(f_readdir(&d, &fi), FR_OK) << path;
            if (!fi.fname[0]) {
                break;
            }
            seen[fi.fname] = {bool(fi.fattrib & AM_DIR), fi.fsize};
        }
        f_closedir(&d);
        std::map<std::string, std::pair<bool, uint64_t>> want;
        for (auto& [k, c] : n->kids) {
            want[c->name] = {c->dir, c->dir ? 0 : c->data.size()};
        }
        ASSERT_EQ(seen, want) << path;
        for (auto& [k, c] : n->kids) {
            std::string p = path + (path.back() == '/' ? "" : "/") + c->name;
            if (c->dir) {
                check_dir(p, c.get());
            } else {
                std::vector<uint8_t> back;
                ASSERT_EQ(get(p, &back), FR_OK) << p;
                ASSERT_TRUE(back == c->data) << p;
            }
        }
    }

    std::string drive_;
    std::mt19937 rng_;
    uint64_t budget_;
    bool fixed_root_;
    Node root_;
    uint64_t used_ = 0;
    int many_done_ = 0;
    bool tight_ = false;
};

// mtools shows a character outside the Basic Multilingual Plane (two UTF-16 units) as "__".
inline std::string as_mtools_shows(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xF0) {
            out += "__";
            i += 4;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// The tree in a host folder equals the model (names as `shown` turns them).
inline void check_host_tree(const std::filesystem::path& dir, const Node& n,
                            std::string (*shown)(const std::string&) = nullptr) {
    auto name_of = [&](const std::string& s) { return shown ? shown(s) : s; };
    std::map<std::string, std::pair<bool, uint64_t>> seen;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        seen[e.path().filename().string()] = {e.is_directory(),
                                              e.is_directory() ? 0 : e.file_size()};
    }
    std::map<std::string, std::pair<bool, uint64_t>> want;
    for (const auto& [k, c] : n.kids) {
        want[name_of(c->name)] = {c->dir, c->dir ? 0 : c->data.size()};
    }
    ASSERT_EQ(seen, want) << dir;
    for (const auto& [k, c] : n.kids) {
        auto p = dir / name_of(c->name);
        if (c->dir) {
            check_host_tree(p, *c, shown);
        } else {
            ASSERT_TRUE(read_file(p.string()) == c->data) << p;
        }
    }
}

} // namespace fattest
