// Client identities and the DER they need, over OpenSSL. Private key bytes are wiped from
// every buffer of ours once OpenSSL has parsed them.
#include "binding/stack/client_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "binding/c/error.hpp"

namespace {

// Writes two lower-case digits per byte, high half first, so 0x0f gives "0f" and the text is
// always twice the input's length; empty input gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// Always 64 characters whatever the input's size, which is why labels and certificates of any
// length can become file names and tags.
std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    ::SHA256(bytes.data(), bytes.size(), digest);
    return hex(digest);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// With a null `out`, i2d_X509 allocates the buffer itself, so the bytes are copied and OpenSSL's
// buffer is freed. A certificate that won't encode gives empty bytes, which Der::validity then
// reports as unreadable.
Der::Bytes derOf(X509* certificate) {
    unsigned char* out = nullptr;
    const int n = ::i2d_X509(certificate, &out);
    if (n <= 0) return {};
    Der::Bytes bytes(out, out + n);
    ::OPENSSL_free(out);
    return bytes;
}

// Every certificate and the first private key in PEM text; a lone DER certificate too.
struct Parsed {
    // Owned here, in the order the input had them; the callers take the first as the leaf. Whoever
    // takes these pointers or `key` must empty the member, or the destructor frees them a second
    // time.
    std::vector<X509*> certificates;
    EVP_PKEY* key = nullptr;
    ~Parsed() {
        for (X509* c : certificates) ::X509_free(c);
        if (key) ::EVP_PKEY_free(key);
    }
};

// Adds what it finds to `p` and reports nothing: a block that doesn't parse is skipped, so callers
// must check for an empty list or a null key.
void parseInto(Parsed& p, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const unsigned char* at = bytes.data();
    if (X509* one = ::d2i_X509(nullptr, &at, static_cast<long>(bytes.size())); one != nullptr) {
        // d2i_X509 moves `at` past what it read. Only a certificate that fills the whole input
        // counts as lone DER; with bytes left over it is freed and the input is scanned as PEM
        // instead.
        if (at == bytes.data() + bytes.size()) {
            p.certificates.push_back(one);
            return;
        }
        ::X509_free(one);
    }
    // This BIO reads the caller's bytes in place, so they must stay put until it is freed.
    BIO* bio = ::BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (bio == nullptr) return;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Running out of blocks also ends here and leaves an error in OpenSSL's queue, which is
        // why the queue is cleared after the loop.
        if (::PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
        // The d2i calls advance the pointer they are given. They get this copy so that `data`
        // still marks the start of the buffer for the wipe and the free below.
        const unsigned char* q = data;
        const std::string_view kind(name);
        if (kind == "CERTIFICATE") {
            if (X509* c = ::d2i_X509(nullptr, &q, length)) p.certificates.push_back(c);
        } else if (kind.find("PRIVATE KEY") != std::string_view::npos && p.key == nullptr) {
            // The label decides the decoder: this one holds PKCS#8, while the EC and RSA labels
            // hold their own key structures. "ENCRYPTED PRIVATE KEY" passes the outer test but
            // matches none of the three, so the key stays null and a later block may still supply
            // it.
            if (kind == "PRIVATE KEY") {
                p.key = ::d2i_AutoPrivateKey(nullptr, &q, length);
            } else if (kind == "EC PRIVATE KEY") {
                p.key = ::d2i_PrivateKey(EVP_PKEY_EC, nullptr, &q, length);
            } else if (kind == "RSA PRIVATE KEY") {
                p.key = ::d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, length);
            }
        }
        ::OPENSSL_cleanse(data, static_cast<std::size_t>(length));
        ::OPENSSL_free(name);
        ::OPENSSL_free(header);
        ::OPENSSL_free(data);
    }
    ::BIO_free(bio);
    ::ERR_clear_error();
}

// Shared by every reason an identity can't be presented except a date out of range, which has its
// own failure code.
SignallingRefusal keyUnavailable(std::string_view text) {
    return {KelvorTransportError::other, KelvorTlsFailure::clientKeyUnavailable, SignallingRefusal::sentence(text)};
}

std::string iso8601(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // The formatted text is 20 characters for a four-digit year, for example 1970-01-01T00:00:00Z
    // for 0.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Seconds since 1970 of a UTC civil date (days from civil, proleptic Gregorian).
std::int64_t secondsOf(int y, unsigned m, unsigned d, unsigned hh, unsigned mm, unsigned ss) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of its year.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. The shift by 399 makes the division
    // round down for negative years too.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0 on 1 March. For 1 January the month counts as 10, giving
    // (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 moves the zero point to 1970. For 1970-01-01, y is 1969,
    // the era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// `h` must come from Der::read over the same bytes, since its start is an offset into them and its
// length has already been checked against their end.
std::optional<std::int64_t> dateOf(std::span<const std::uint8_t> bytes, const Der::Header& h) {
    std::string text(reinterpret_cast<const char*>(bytes.data() + h.start), h.length);
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    // Only digits may remain, so fractions and offsets such as +0100 are refused, and the
    // std::stoi calls below can't throw on the two or four digits they get.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t n) { return std::stoi(text.substr(at, n)); };
    int year = 0;
    std::size_t at = 0;
    if (h.tag == 0x17 && text.size() == 12) {
        const int yy = number(0, 2);
        // UTCTime carries two year digits with the century implied: 49 means 2049 and 50 means
        // 1950. GeneralizedTime, tag 0x18, carries all four.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        at = 2;
    } else if (h.tag == 0x18 && text.size() == 14) {
        year = number(0, 4);
        at = 4;
    } else {
        return std::nullopt;
    }
    const int month = number(at, 2), day = number(at + 2, 2), hour = number(at + 4, 2), minute = number(at + 6, 2),
              second = number(at + 8, 2);
    // Second 60 is let through for a leap second; the arithmetic carries it into the next minute,
    // so 23:59:60 equals midnight of the following day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return secondsOf(year, static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                     static_cast<unsigned>(minute), static_cast<unsigned>(second));
}

}  // namespace

// ---- DER

namespace Der {

Bytes element(std::uint8_t tag, std::span<const std::uint8_t> content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    // Lengths below 128 take one byte. Longer ones take a count byte with the top bit set and then
    // the length, big-endian without leading zeros: 300 becomes 82 01 2c.
    if (n < 128) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        Bytes length;
        for (std::size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<std::uint8_t>(v & 0xff));
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes oid(std::span<const std::uint64_t> arcs) {
    Bytes content;
    // The first two arcs share one byte: 1.2 becomes 40 * 1 + 2 = 42 and 2.5 becomes 85.
    if (arcs.size() >= 2) content.push_back(static_cast<std::uint8_t>(40 * arcs[0] + arcs[1]));
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        // Later arcs are written in groups of seven bits, highest first, with the top bit set on
        // all but the last. 840 is 6 * 128 + 72, so it becomes 86 48.
        Bytes groups{static_cast<std::uint8_t>(arcs[i] & 0x7f)};
        for (std::uint64_t v = arcs[i] >> 7; v != 0; v >>= 7) {
            groups.insert(groups.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
        }
        content.insert(content.end(), groups.begin(), groups.end());
    }
    return element(0x06, content);
}

Bytes integer(std::span<const std::uint8_t> bytes) {
    std::size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0) ++first;
    Bytes content(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end());
    // DER integers are signed and as short as possible. After the leading zeros are stripped, one
    // goes back when the top bit would read as a minus sign (80 becomes 00 80) or when nothing is
    // left, so zero encodes as 02 01 00.
    if (content.empty() || (content.front() & 0x80) != 0) content.insert(content.begin(), 0);
    return element(0x02, content);
}

// Elements keep the caller's order. DER wants a SET's members sorted, which doesn't arise for the
// single-member SET built in `name`.
Bytes sequence(std::span<const Bytes> elements, std::uint8_t tag) {
    Bytes content;
    for (const Bytes& e : elements) content.insert(content.end(), e.begin(), e.end());
    return element(tag, content);
}

Bytes name(std::string_view commonName) {
    static constexpr std::uint64_t cn[] = {2, 5, 4, 3};
    const Bytes attribute[] = {oid(cn), element(0x0c, bytesOf(commonName))};
    const Bytes pair[] = {sequence(attribute)};
    const Bytes set[] = {sequence(pair, 0x31)};
    return sequence(set);
}

// Offsets here and in the returned header count from the start of `bytes`, not from `at`, so start
// + length is where the next sibling begins.
std::optional<Header> read(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at >= bytes.size() || bytes.size() - at < 2) return std::nullopt;
    Header h;
    h.tag = bytes[at];
    const std::uint8_t first = bytes[at + 1];
    std::size_t start = at + 2;
    std::size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first >= 0x81 && first <= 0x84) {
        // Long form: the low bits tell how many length bytes follow, so 82 01 2c reads as 300.
        // 0x80 (indefinite length, not allowed in DER) and counts above four are refused.
        const std::size_t count = first & 0x7f;
        if (bytes.size() - start < count) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[start + i];
        start += count;
    } else {
        return std::nullopt;
    }
    // Compared with the room left rather than by adding to `start`, so a huge length can't wrap
    // around and pass.
    if (length > bytes.size() - start) return std::nullopt;
    h.start = start;
    h.length = length;
    return h;
}

std::optional<std::pair<std::int64_t, std::int64_t>> validity(std::span<const std::uint8_t> certificate) {
    const auto outer = read(certificate, 0);
    if (!outer || outer->tag != 0x30) return std::nullopt;
    // Reading at a header's start steps into that element; reading at start + length steps over it
    // to the next one. The whole walk to the dates uses these two moves.
    const auto tbs = read(certificate, outer->start);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    auto element = read(certificate, tbs->start);
    if (!element) return std::nullopt;
    // The version, tagged 0xa0, is left out of version 1 certificates, so it is stepped over only
    // when present; otherwise this element is already the serial number.
    if (element->tag == 0xa0) element = read(certificate, element->start + element->length);
    // the serial number, the signature algorithm and the issuer
    for (int skip = 0; skip < 3 && element; ++skip) element = read(certificate, element->start + element->length);
    if (!element || element->tag != 0x30) return std::nullopt;
    const auto notBefore = read(certificate, element->start);
    if (!notBefore) return std::nullopt;
    const auto notAfter = read(certificate, notBefore->start + notBefore->length);
    if (!notAfter) return std::nullopt;
    const auto from = dateOf(certificate, *notBefore);
    const auto to = dateOf(certificate, *notAfter);
    if (!from || !to) return std::nullopt;
    return std::pair{*from, *to};
}

}  // namespace Der

// ---- identities

ClientIdentity::Presentable::Presentable(Presentable&& o) noexcept
    : certificate(std::exchange(o.certificate, nullptr)), key(std::exchange(o.key, nullptr)), chain(std::move(o.chain)) {
    // A moved-from vector holds unspecified contents, so it is emptied to keep the other object's
    // destructor from freeing certificates this one now owns.
    o.chain.clear();
}

// Swapping hands the old contents to `o`, whose destructor frees them, and leaves assignment to
// itself harmless.
ClientIdentity::Presentable& ClientIdentity::Presentable::operator=(Presentable&& o) noexcept {
    std::swap(certificate, o.certificate);
    std::swap(key, o.key);
    std::swap(chain, o.chain);
    return *this;
}

ClientIdentity::Presentable::~Presentable() {
    if (certificate) ::X509_free(certificate);
    if (key) ::EVP_PKEY_free(key);
    for (X509* c : chain) ::X509_free(c);
}

// A held identity's PEM includes the private key, so it is overwritten before the vector gives its
// memory back. For a keychain identity pem_ is empty and nothing is wiped.
ClientIdentity::~ClientIdentity() { ::OPENSSL_cleanse(pem_.data(), pem_.size()); }

std::shared_ptr<ClientIdentity> ClientIdentity::held(std::span<const std::uint8_t> certificate,
                                                     std::span<const std::uint8_t> privateKey,
                                                     std::span<const std::uint8_t> intermediates) {
    // The two inputs are parsed apart: a key found beside the certificate isn't used, nor is a
    // certificate found beside the key.
    Parsed leaf, key;
    parseInto(leaf, certificate);
    parseInto(key, privateKey);
    // Missing or unreadable input ends in the same error as a mismatch. X509_check_private_key
    // compares the key with the public key in the certificate.
    if (leaf.certificates.empty() || key.key == nullptr || ::X509_check_private_key(leaf.certificates[0], key.key) != 1) {
        ::ERR_clear_error();
        throw KelvorError(KelvorStatus::invalidArgument, "the private key is not the one the certificate names");
    }
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<ClientIdentity> identity(new ClientIdentity());
    // Kept as PEM: the leaf first, then the key, then the intermediates.
    BIO* bio = ::BIO_new(::BIO_s_mem());
    ::PEM_write_bio_X509(bio, leaf.certificates[0]);
    ::PEM_write_bio_PrivateKey(bio, key.key, nullptr, nullptr, 0, nullptr, nullptr);
    Parsed rest;
    // A lone DER certificate works here too, and unreadable blocks are passed over, so bad
    // intermediates shorten the chain instead of failing the call.
    parseInto(rest, intermediates);
    for (X509* c : rest.certificates) ::PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it must be copied and wiped before the BIO is
    // freed.
    const long n = ::BIO_get_mem_data(bio, &data);
    identity->pem_.assign(data, data + n);
    ::OPENSSL_cleanse(data, static_cast<std::size_t>(n));
    ::BIO_free(bio);
    // Hashing the DER rather than the input gives the same tag whether the certificate came as PEM
    // or DER.
    identity->leafDigest_ = sha256Hex(derOf(leaf.certificates[0]));
    return identity;
}

std::shared_ptr<ClientIdentity> ClientIdentity::keychain(std::string label, std::string folder) {
    std::shared_ptr<ClientIdentity> identity(new ClientIdentity());
    // Having a label is what marks an identity as a keychain one; `tag` and `presentable` both
    // branch on it. A missing file therefore shows only when `presentable` is called.
    identity->label_ = std::move(label);
    identity->folder_ = std::move(folder);
    return identity;
}

std::string ClientIdentity::defaultFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME counts as unset. With no HOME either, the path starts at
    // /.local/share.
    std::string base = data && *data ? data : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.local/share";
    return base + "/talvane/identities";
}

// `store` and `presentable` both find the file through this, so a change here orphans files
// already stored. Hashing lets a label hold slashes or any other character and still name one file
// directly in the folder.
std::string ClientIdentity::fileOf(const std::string& folder, const std::string& label) {
    return folder + "/" + sha256Hex(bytesOf(label)) + ".pem";
}

bool ClientIdentity::store(const std::string& folder, const std::string& label, std::span<const std::uint8_t> pem) {
    // Every missing folder on the way is made owner-only; the last one is narrowed when it exists.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        // Stops at each slash and at the end, so "/a/b" makes "/a" and then "/a/b". Starting at 1
        // skips the leading slash; an empty folder name makes nothing and fails at the chmod.
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // mkdir's mode applies only to folders it creates, and `presentable` refuses a folder that
    // gives group or others any permission.
    if (::chmod(folder.c_str(), 0700) != 0) return false;
    const std::string path = fileOf(folder, label);
    // The bytes go to a side file that is renamed over the real one, so a reader opens either the
    // old identity or the whole new one. O_NOFOLLOW makes the open fail when the side file's name
    // is a symbolic link.
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < pem.size()) {
        // One write may take only part of the bytes, so the loop goes on from where it stopped. An
        // error leaves `written` short, and the store then fails.
        const ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // The mode given to open doesn't change a side file left from before, hence the fchmod. fsync
    // comes before the rename so that the name never moves to contents not yet flushed.
    const bool whole = written == pem.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!whole || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        // An identity stored earlier under this label is still in place.
        return false;
    }
    return true;
}

std::string ClientIdentity::tag() const {
    // This tag stays the same when another certificate is stored under the label, while a "leaf"
    // tag follows the certificate itself.
    if (label_) return "keychain " + sha256Hex(bytesOf(*label_));
    return "leaf " + leafDigest_;
}

std::expected<ClientIdentity::Presentable, SignallingRefusal> ClientIdentity::presentable(std::int64_t now) const {
    Parsed parsed;
    if (label_) {
        const std::string path = fileOf(folder_, *label_);
        struct stat folderState {};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat state {};
        std::string why;
        if (fd < 0) {
            // Covers a missing file and also a symbolic link, which O_NOFOLLOW refuses to open.
            why = std::strerror(errno);
        } else if (::fstat(fd, &state) != 0 || !S_ISREG(state.st_mode) || (state.st_mode & 077) != 0 ||
                   state.st_uid != ::geteuid() || ::stat(folder_.c_str(), &folderState) != 0 ||
                   (folderState.st_mode & 077) != 0) {
            // A file or folder others may read is no keychain item.
            why = "the file or its folder can be read by others";
        }
        if (!why.empty()) {
            if (fd >= 0) ::close(fd);
            return std::unexpected(keyUnavailable("no identity labelled " + *label_ + " could be read from the keychain: " + why));
        }
        // The size, like the type, owner and mode, comes from fstat on the open descriptor, so the
        // checks and the read concern the same file even if the path is replaced in between.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // Only what was actually read is parsed, in case the file ended before the size fstat
        // gave.
        parseInto(parsed, std::span(bytes).first(got));
        ::OPENSSL_cleanse(bytes.data(), bytes.size());
    } else {
        parseInto(parsed, pem_);
    }
    // `store` writes its bytes unexamined, so a file's contents are first checked here. The first
    // certificate must be the leaf; the key may stand anywhere.
    if (parsed.certificates.empty()) return std::unexpected(keyUnavailable("the identity has no certificate"));
    if (parsed.key == nullptr) return std::unexpected(keyUnavailable("the identity's private key could not be reached"));
    const int type = ::EVP_PKEY_get_base_id(parsed.key);
    if ((type != EVP_PKEY_EC && type != EVP_PKEY_RSA) || ::X509_check_private_key(parsed.certificates[0], parsed.key) != 1) {
        ::ERR_clear_error();
        return std::unexpected(keyUnavailable("the identity's private key does not sign"));
    }
    // Read from the certificate's DER as plain seconds, so they compare directly with `now` and
    // can be printed in the refusal.
    const auto dates = Der::validity(derOf(parsed.certificates[0]));
    if (!dates) return std::unexpected(keyUnavailable("the client certificate's dates could not be read"));
    if (now < dates->first || now > dates->second) {
        return std::unexpected(SignallingRefusal{
            KelvorTransportError::other, KelvorTlsFailure::clientCertificateExpired,
            SignallingRefusal::sentence("the client certificate is valid from " + iso8601(dates->first) + " to " +
                                        iso8601(dates->second))});
    }
    Presentable p;
    p.certificate = parsed.certificates[0];
    // Ownership passes to `p` without raising reference counts, so `parsed` has to give up the key
    // here and its certificates below, or both destructors would free them.
    p.key = std::exchange(parsed.key, nullptr);
    p.chain.assign(parsed.certificates.begin() + 1, parsed.certificates.end());
    parsed.certificates.clear();
    return p;
}

// `presented` tells whether a certificate was sent and `asked` whether the server requested one.
// Alert 42 gives clientCertificateRefused when one was sent and clientCertificateRequired when
// none was.
std::optional<KelvorTlsFailure> ClientIdentity::refusal(int alert, bool presented, bool asked) {
    // TLS alerts: 40 handshake failure, 42 bad certificate, 43 unsupported certificate, 44
    // revoked, 45 expired, 46 unknown certificate, 48 unknown authority, 49 access denied,
    // 116 certificate required.
    const bool refused = alert == 42 || alert == 43 || alert == 44 || alert == 46 || alert == 48 || alert == 49 ||
                         alert == 116;
    if (presented) {
        if (alert == 45) return KelvorTlsFailure::clientCertificateExpired;
        // Alert 40 is the general handshake failure and may have nothing to do with certificates,
        // so it counts only when the server asked for one.
        if (asked && alert == 40) return KelvorTlsFailure::clientKeyUnavailable;
        if (refused) return KelvorTlsFailure::clientCertificateRefused;
        return std::nullopt;
    }
    if (refused || (asked && alert == 40)) return KelvorTlsFailure::clientCertificateRequired;
    return std::nullopt;
}

// The caller owns the key and must free it. Failure gives null, which certificateRequest turns
// into a KelvorError.
EVP_PKEY* ClientIdentity::newKey() { return ::EVP_EC_gen("P-256"); }

// Encodes the request info, signs exactly those bytes, then wraps info, algorithm and signature
// together. `key` is only borrowed.
Der::Bytes ClientIdentity::certificateRequest(std::string_view commonName, EVP_PKEY* key) {
    if (key == nullptr) throw KelvorError(KelvorStatus::invalidArgument, "the key has no public half");
    // The SubjectPublicKeyInfo as OpenSSL writes it (P-256 named curve, or RSA with NULL).
    unsigned char* spkiData = nullptr;
    const int spkiLength = ::i2d_PUBKEY(key, &spkiData);
    if (spkiLength <= 0) throw KelvorError(KelvorStatus::invalidArgument, "the public key could not be read");
    const Der::Bytes spki(spkiData, spkiData + spkiLength);
    ::OPENSSL_free(spkiData);
    Der::Bytes algorithm;
    const int type = ::EVP_PKEY_get_base_id(key);
    if (type == EVP_PKEY_EC && ::EVP_PKEY_get_bits(key) == 256) {
        static constexpr std::uint64_t ecdsaSha256[] = {1, 2, 840, 10045, 4, 3, 2};
        // ECDSA with SHA-256 takes no parameters, whereas the RSA identifier below must carry an
        // explicit NULL, encoded 05 00.
        const Der::Bytes parts[] = {Der::oid(ecdsaSha256)};
        algorithm = Der::sequence(parts);
    } else if (type == EVP_PKEY_RSA) {
        static constexpr std::uint64_t rsaSha256[] = {1, 2, 840, 113549, 1, 1, 11};
        const Der::Bytes parts[] = {Der::oid(rsaSha256), Der::element(0x05, {})};
        algorithm = Der::sequence(parts);
    } else {
        throw KelvorError(KelvorStatus::notSupported, "a key for a client certificate is P-256 or RSA");
    }
    static constexpr std::uint8_t zero[] = {0};
    // Version 0, the subject, the public key and an empty attribute set tagged 0xa0; PKCS#10 wants
    // that last field even with nothing in it.
    const Der::Bytes infoParts[] = {Der::integer(zero), Der::name(commonName), spki, Der::Bytes{0xa0, 0x00}};
    const Der::Bytes info = Der::sequence(infoParts);

    EVP_MD_CTX* context = ::EVP_MD_CTX_new();
    std::size_t length = 0;
    Der::Bytes signature;
    // The DigestSign call with no buffer only asks for the largest size the signature may have;
    // the signing itself follows once there is room.
    bool signed_ = context != nullptr && ::EVP_DigestSignInit(context, nullptr, ::EVP_sha256(), nullptr, key) == 1 &&
                   ::EVP_DigestSign(context, nullptr, &length, info.data(), info.size()) == 1;
    if (signed_) {
        signature.resize(length);
        signed_ = ::EVP_DigestSign(context, signature.data(), &length, info.data(), info.size()) == 1;
        // An ECDSA signature is DER whose size varies from one signing to the next, so the buffer
        // is cut to the length really written.
        signature.resize(length);
    }
    ::EVP_MD_CTX_free(context);
    if (!signed_) {
        ::ERR_clear_error();
        throw KelvorError(KelvorStatus::invalidArgument, "the key would not sign the request");
    }
    // A BIT STRING starts with the number of unused bits in its last byte, which is 0 for a
    // signature made of whole bytes.
    Der::Bytes bits{0};
    bits.insert(bits.end(), signature.begin(), signature.end());
    const Der::Bytes request[] = {info, algorithm, Der::element(0x03, bits)};
    return Der::sequence(request);
}
