#include "machine/machine.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <iterator>

namespace platform::machine {

std::string identifierFrom(std::string_view machineId, std::string_view applicationKey) {
    while (!machineId.empty() && (machineId.front() == ' ' || machineId.front() == '\n' || machineId.front() == '\t'))
        machineId.remove_prefix(1);
    while (!machineId.empty() && (machineId.back() == ' ' || machineId.back() == '\n' || machineId.back() == '\t'))
        machineId.remove_suffix(1);
    if (machineId.empty()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), applicationKey.data(), static_cast<int>(applicationKey.size()),
             reinterpret_cast<const unsigned char*>(machineId.data()), machineId.size(), digest, &length) == nullptr)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string identifier(std::string_view applicationKey) {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::string id(256, '\0');
        in.read(id.data(), static_cast<std::streamsize>(id.size()));
        id.resize(static_cast<std::size_t>(in.gcount()));
        std::string out = identifierFrom(id, applicationKey);
        if (!out.empty()) return out;
    }
    return {};
}

}  // namespace platform::machine
