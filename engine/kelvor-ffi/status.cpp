/*
 * Keeps one error sentence per thread and words the faults stored in it. Storing a sentence raises
 * a flag beside it; the next success tests that flag inline and calls in here to empty the text
 * only when it is up.
 */
#include "kelvor-ffi/status.hpp"

#include <new>
#include <stdexcept>

namespace kelvor::ffi {
namespace {

// Discarded when the thread ends; a call made after that reads as an empty sentence.
struct Sentence {
    std::string text;
    bool alive = true;
    ~Sentence() { alive = false; }
};
thread_local Sentence last_sentence;

}  // namespace

constinit thread_local bool last_error_kept = false;

std::unexpected<Refusal> refuse(std::uint32_t status, std::string sentence) {
    return std::unexpected(Refusal{status, std::move(sentence)});
}

std::unexpected<Refusal> invalid(std::string sentence) {
    return std::unexpected(Refusal{status::invalid_argument, std::move(sentence)});
}

void clear_kept_last_error() noexcept {
    last_error_kept = false;
    // Keeps the buffer: a success formats and allocates nothing.
    if (last_sentence.alive) last_sentence.text.clear();
}

void set_last_error(std::string_view text) noexcept {
    if (!last_sentence.alive) return;
    last_error_kept = true;
    try {
        last_sentence.text.assign(text);
    } catch (...) {
        // A failed assign leaves the earlier sentence in place, which would then be read as the
        // reason for this failure.
        last_sentence.text.clear();
    }
}

std::string_view last_error() noexcept {
    // The view points into this thread's buffer, so it holds only until the thread's next set or
    // clear.
    return last_sentence.alive ? std::string_view(last_sentence.text) : std::string_view();
}

std::string panic_sentence(std::exception_ptr fault) noexcept {
    try {
        // Building a sentence can itself throw for want of memory; the outer try turns that into
        // an empty one, since an escape from noexcept would end the process.
        try {
            std::rethrow_exception(fault);
        } catch (const std::exception& e) {
            return std::string("panic: ") + e.what();
        } catch (const char* text) {
            return std::string("panic: ") + (text ? text : "");
        } catch (const std::string& text) {
            return "panic: " + text;
        } catch (...) {
            return "panic with a payload that is not a string";
        }
    } catch (...) {
        return {};
    }
}

}  // namespace kelvor::ffi
