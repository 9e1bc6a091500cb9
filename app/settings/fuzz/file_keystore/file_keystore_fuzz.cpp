// The file key store read back from a folder the input fills: items the store wrote
// itself, and files, folders and links put in its folder by anything else, under any
// name and with any content. Whatever the folder holds, listing and reading stay
// within their limits, and an item the store adds reads back as written.
//
// Input: operations of one byte and their arguments; a text is one length byte, then
// that many bytes.
//   op % 5 == 0: the store adds an item: service, account, value (op bit 3: as many
//                value bytes as the next two bytes say, so past the size limit)
//   op % 5 == 1: a file appears in the folder: its name, then its content
//   op % 5 == 2: in an item's place (service, account) stands a folder (op bit 3) or
//                a link to another file
//   op % 5 == 3: the store removes an item: service, account
//   op % 5 == 4: the store reads an item: service, account
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "keychain/filekeychain.hpp"

namespace {

namespace fs = std::filesystem;
using platform::keychain::FileKeychain;

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    bool empty() const { return n == 0; }
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::string text(std::size_t len) {
        len = std::min(len, n);
        std::string out(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return out;
    }
    std::string text() { return text(byte()); }
};

// A folder of this process's own, in memory where the system has one: adding an item
// synchronises it to disk.
fs::path folder() {
    static const fs::path base = [] {
        fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        return root / ("talvane-fuzz-keystore-" + std::to_string(::getpid()));
    }();
    return base / "keychain";
}

// A name the folder can hold: no separator, not "." or "..", not empty, at most 255 bytes.
std::string file_name(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "x" + name;
    if (name.size() > 255) name.resize(255);
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = folder();
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
    FileKeychain store(dir);
    Reader in{data, size};
    int steps = 0;
    while (!in.empty() && ++steps < 32) {
        const std::uint8_t op = in.byte();
        switch (op % 5) {
            case 0: {
                const std::string service = in.text(), account = in.text();
                std::string value;
                if (op & 8) {
                    std::size_t len = static_cast<std::size_t>(in.byte()) << 8;
                    len |= in.byte();
                    value.assign(len * 16, 'v');
                } else {
                    value = in.text();
                }
                const std::vector<std::uint8_t> bytes(value.begin(), value.end());
                const auto status = store.add(service, account, bytes);
                if (status == platform::keychain::kStatusSuccess) {
                    const auto back = store.copyMatching(service, account);
                    CHECK(back.status == platform::keychain::kStatusSuccess && back.value == bytes);
                }
                break;
            }
            case 1: {
                fs::create_directories(dir, ec);
                const std::string name = file_name(in.text());
                const std::string content = in.text();
                std::ofstream(dir / name, std::ios::binary) << content;
                break;
            }
            case 2: {
                fs::create_directories(dir, ec);
                const std::string service = in.text(), account = in.text();
                if (service.empty() || account.empty() || 2 * (service.size() + account.size()) + 6 > 255) break;
                const fs::path at = store.itemPath(service, account);
                if (op & 8) fs::create_directory(at, ec);
                else fs::create_symlink(dir.parent_path() / "elsewhere", at, ec);
                break;
            }
            case 3: {
                const std::string service = in.text(), account = in.text();
                (void)store.remove(service, account);
                break;
            }
            default: {
                const std::string service = in.text(), account = in.text();
                const auto read = store.copyMatching(service, account);
                CHECK(read.status == platform::keychain::kStatusSuccess || read.value.empty());
                break;
            }
        }
    }
    // Every item the folder lists reads, or fails, without a fault.
    std::ofstream(dir.parent_path() / "elsewhere") << "not an item";
    for (const auto& [service, account] : store.items()) {
        CHECK(!service.empty() && !account.empty());
        const auto read = store.copyMatching(service, account);
        CHECK(read.status == platform::keychain::kStatusSuccess || read.value.empty());
    }
    fs::remove_all(dir.parent_path(), ec);
    return 0;
}
