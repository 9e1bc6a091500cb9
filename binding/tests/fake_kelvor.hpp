#pragma once
// A fake engine for the binding's tests. Every kelvor_* function the binding calls is
// defined here: it records its name and arguments, then answers what the test scripted
// for that function (0 unless told otherwise). A refusal leaves its sentence for the
// calling thread as the engine does.
//
// Adding a function: one FAKE_KELVOR line in fake_kelvor.cpp naming the function, its
// parameters as kelvor.h declares them, and how each argument is recorded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "binding/c/ccall.hpp"

namespace fake_kelvor {

// One recorded argument: a number or handle, a lent text or byte array (absent when its
// pointer was null; the length as lent), or any other pointer (records, buffers, outs).
struct Arg {
    enum class Kind { number, text, pointer };
    Kind kind = Kind::number;
    std::uint64_t number = 0;  // the number; a text's lent length
    std::optional<std::string> bytes;
    const void* pointer = nullptr;

    friend bool operator==(const Arg& a, const Arg& b);
    friend std::ostream& operator<<(std::ostream& out, const Arg& a);
};

Arg num(std::uint64_t n);
Arg text(const void* data, std::size_t length);
Arg text(std::string_view t);   // an expected text: pointer present, these bytes
Arg absent();                   // an expected text lent as null with length 0
Arg ptr(const void* p);
Arg some();                     // an expected non-null pointer
Arg null();                     // an expected null pointer

struct Call {
    std::string name;
    std::vector<Arg> args;

    // The pointer argument at `index` as the record type it points to.
    template <class T>
    T* out(std::size_t index) const {
        return static_cast<T*>(const_cast<void*>(args.at(index).pointer));
    }

    friend bool operator==(const Call&, const Call&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Call& c);
};

// What a function answers: a status, after any writes to its out-parameters.
using Handler = std::function<std::uint32_t(const Call&)>;
// What a function that returns a C text answers.
using NameHandler = std::function<const char*(const Call&)>;

// Forgets every call and every script; the interface check then passes and every other
// function answers 0.
void reset();
// From now on `function` answers with `handler`.
void on(std::string_view function, Handler handler);
void onName(std::string_view function, NameHandler handler);
// Inside a handler: leave `sentence` for this thread and answer `status`.
std::uint32_t refuse(std::uint32_t status, std::string_view sentence);

// Every call in order, the sentence reads and the interface check included.
std::vector<Call> calls();
// The calls a test usually looks at: all but the interface check and the sentence reads.
std::vector<Call> made();
std::size_t count(std::string_view function);

// Records and answers one call; what each FAKE_KELVOR function runs.
std::uint32_t answer(const char* function, std::vector<Arg> args);
const char* answerName(const char* function, std::vector<Arg> args);

// A retry clock that moves only when the retry pauses, by exactly the pause.
class Clock final : public Kelvor::RetryPacing {
public:
    std::chrono::steady_clock::time_point now() override { return now_; }
    void pause() override {
        now_ += Kelvor::busyRetryPause;
        ++pauses_;
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
    }
    std::uint64_t elapsedMs() const { return static_cast<std::uint64_t>(elapsed().count()); }
    int pauses() const { return pauses_; }

private:
    std::chrono::steady_clock::time_point start_{std::chrono::hours(1)};
    std::chrono::steady_clock::time_point now_{start_};
    int pauses_ = 0;
};

}  // namespace fake_kelvor
